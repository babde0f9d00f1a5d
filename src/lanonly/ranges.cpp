/*
 * Turns allow-list entries into masked prefixes inside the private blocks and tests addresses
 * against them. Parse sends each trimmed entry through parseOne, which accepts it if one private
 * block covers it whole and otherwise picks the message that fits. The order of the checks there
 * counts, as later messages rely on earlier cases being gone. Ranges::Contains brings an address
 * into plain form before asking the prefixes.
 */
#include "lanonly/ranges.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

#include "core/text.h"

namespace ovrix::lanonly {
namespace {

// How the messages name the private blocks.
constexpr std::string_view kPrivateList =
    "10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, carrier-grade NAT 100.64.0.0/10, or IPv6 "
    "unique local fc00::/7";

// The blocks allowed ranges must lie in. The order matters: a range that is
// too wide is reported against the first block it overlaps.
const std::array<Prefix, 5>& privateBlocks() {
  // Built once, on the first call, and kept to the end of the program, so callers may hold the
  // reference.
  static const std::array<Prefix, 5> blocks = {
      Prefix::From(Addr::From4({10, 0, 0, 0}), 8),
      Prefix::From(Addr::From4({172, 16, 0, 0}), 12),
      Prefix::From(Addr::From4({192, 168, 0, 0}), 16),
      Prefix::From(Addr::From4({100, 64, 0, 0}), 10),
      Prefix::From(Addr::From16({0xfc, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 7),
  };
  return blocks;
}

core::Error notARange(std::string_view entry) {
  return core::Error::New(
      fmt::format("{} is not a network range (use the form 10.100.0.0/16)", entry));
}

// The same message, keeping the parser's reason as its cause.
core::Error notARange(std::string_view entry, const core::Error& cause) {
  return core::Error::Wrapping(notARange(entry).Message(), {cause});
}

// One trimmed, non-empty entry: the allowed range it stands for, host bits
// cleared, or the reason it is not allowed.
core::Result<Prefix> parseOne(std::string_view entry) {
  Prefix prefix;
  if (entry.find('/') == std::string_view::npos) {
    const core::Result<Addr> addr = Addr::Parse(entry);
    if (!addr) return core::Fail(notARange(entry, addr.error()));
    // Prefix::From would drop the zone silently, so it is refused here; the branch with a slash
    // leaves that to Prefix::Parse.
    if (!addr->Zone().empty()) return core::Fail(notARange(entry));
    prefix = Prefix::From(*addr, addr->BitLen());
  } else {
    core::Result<Prefix> parsed = Prefix::Parse(entry);
    if (!parsed) return core::Fail(notARange(entry, parsed.error()));
    prefix = std::move(*parsed);
  }
  if (prefix.Address().Is4In6()) {
    return core::Fail(core::Errorf("{} is not a network range: write IPv4 ranges as IPv4", entry));
  }
  prefix = prefix.Masked();

  const std::array<Prefix, 5>& blocks = privateBlocks();
  for (const Prefix& block : blocks) {
    if (block.Bits() <= prefix.Bits() && block.Contains(prefix.Address())) return prefix;
  }

  const Addr& addr = prefix.Address();
  if (addr.IsLoopback()) {
    return core::Fail(core::Errorf("{} is loopback: it never reaches another machine", entry));
  }
  if (addr.IsLinkLocalUnicast()) {
    return core::Fail(core::Errorf("{} is link-local: use the network's private range instead ({})",
                                   entry, kPrivateList));
  }
  if (addr.IsMulticast()) {
    return core::Fail(core::Errorf("{} is multicast, not a network of machines", entry));
  }
  const auto wider = std::find_if(blocks.begin(), blocks.end(),
                                  [&](const Prefix& block) { return block.Overlaps(prefix); });
  if (wider != blocks.end()) {
    return core::Fail(core::Errorf(
        "{} is wider than the private range {} and takes in public addresses: LAN-only allows "
        "only private ranges ({})",
        entry, wider->ToString(), kPrivateList));
  }
  return core::Fail(core::Errorf("{} is a public range: LAN-only allows only private ranges ({})",
                                 entry, kPrivateList));
}

}  // namespace

core::Result<Ranges> Parse(std::span<const std::string> entries) {
  std::vector<Prefix> prefixes;
  for (const std::string& raw : entries) {
    const std::string_view entry = core::TrimSpace(raw);
    if (entry.empty()) continue;
    core::Result<Prefix> prefix = parseOne(entry);
    // One bad entry discards the prefixes gathered so far; duplicates among good entries are kept.
    if (!prefix) return core::Fail(prefix.error());
    prefixes.push_back(std::move(*prefix));
  }
  if (prefixes.empty()) {
    return core::Fail(
        core::Errorf("LAN-only needs at least one allowed range, such as 10.100.0.0/16"));
  }
  return Ranges(std::move(prefixes));
}

bool Ranges::Contains(const Addr& addr) const {
  if (!addr.IsValid()) return false;
  const Addr plain = addr.WithoutZone().Unmap();
  return std::any_of(prefixes_.begin(), prefixes_.end(),
                     [&](const Prefix& range) { return range.Contains(plain); });
}

}  // namespace ovrix::lanonly
