/*
 * Decides whether raw address bytes, candidate lines and selected pairs fit the allowed ranges.
 * Bytes and candidates end in LANPolicy::ok, which normalizes the address before testing it; a
 * pair does too, unless a replacement pair test was given. Input that can't be parsed is refused
 * on each of these paths. For pairs, pairRoute makes the log text and the readable flag that
 * lanPairOK checks first.
 */
#include "session/lan.h"

#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"

namespace ovrix::session {
namespace {

std::string_view TrimSpace(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && space(s.back()))
    s.remove_suffix(1);
  return s;
}

}  // namespace

core::Result<ParsedCandidate> ParseCandidate(std::string_view text) {
  text = TrimSpace(text);
  if (text.starts_with("a=")) text.remove_prefix(2);
  if (text.starts_with("candidate:")) text.remove_prefix(10);

  std::vector<std::string_view> fields;
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  for (std::size_t i = 0; i < text.size();) {
    while (i < text.size() && space(text[i]))
      ++i;
    const std::size_t start = i;
    while (i < text.size() && !space(text[i]))
      ++i;
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  if (fields.size() <= 7 || fields[6] != "typ") {
    return core::Fail(core::Error::New("not a candidate"));
  }
  core::Result<lanonly::Addr> addr = lanonly::Addr::Parse(fields[4]);
  if (!addr) {
    return core::Fail(
        core::Errorf("candidate address {}: {}", core::Quote(fields[4]), addr.error()));
  }
  return ParsedCandidate{*addr, std::string(fields[7])};
}

LANPolicy::LANPolicy(const std::vector<std::string>& allow, LANAddrOK addr_ok, LANPairOK pair_ok)
    : addr_ok_(std::move(addr_ok)), pair_ok_(std::move(pair_ok)) {
  core::Result<lanonly::Ranges> ranges = lanonly::Parse(allow);
  if (ranges) {
    ranges_ = std::move(*ranges);
  } else {
    core::Logf("LAN-only: the allowed ranges can't be used, so nothing is allowed: {}",
               ranges.error());
  }
}

bool LANPolicy::ok(const lanonly::Addr& addr, bool remote) const {
  if (!addr.IsValid()) return false;
  const lanonly::Addr plain = addr.WithoutZone().Unmap();
  if (addr_ok_) return addr_ok_(plain, remote, ranges_);
  return ranges_.Contains(plain);
}

bool LANPolicy::okIP(std::span<const std::uint8_t> bytes, bool remote) const {
  core::Result<lanonly::Addr> addr = lanonly::Addr::FromBytes(bytes);
  return addr && ok(*addr, remote);
}

bool LANPolicy::candidateOK(std::string_view candidate) const {
  core::Result<ParsedCandidate> parsed = ParseCandidate(candidate);
  return parsed && ok(parsed->address, true);
}

bool LANPolicy::pairAllowed(const lanonly::Addr& addr) const {
  // The replacement decides alone: it gets the address as it is, without the validity check and
  // normalizing in ok().
  if (pair_ok_) return pair_ok_(addr);
  return ok(addr, true);
}

Route pairRoute(const std::optional<rtc::CandidatePair>& pair) {
  if (!pair || pair->remote.address.empty()) return {"", "no pair", false};
  return {pair->remote.address,
          fmt::format("{}\u2192{} {}", pair->local.type, pair->remote.type, pair->remote.address),
          lanonly::Addr::Parse(pair->remote.address).has_value()};
}

PairCheck lanPairOK(const LANPolicy& policy, const std::optional<rtc::CandidatePair>& pair) {
  const Route route = pairRoute(pair);
  // This return keeps value() below from being called on a failed parse; without a pair the text
  // is "no pair".
  if (!route.readable) return {route.text, false};
  return {route.text, policy.pairAllowed(lanonly::Addr::Parse(route.remote).value())};
}

}  // namespace ovrix::session
