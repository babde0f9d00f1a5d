// Fuzzes the LAN-only range parser. The input is a list of entries, one a line.
//
// Besides not crashing, every input must keep these properties (a violation
// traps):
//  - each line that parses as an address prints to a text that parses back to
//    an equal address and prints the same again; its raw bytes rebuild it;
//  - each line that parses as a prefix round-trips the same way, and masking
//    it is idempotent and keeps its address inside;
//  - each range Parse accepts is valid, has no host bits set, is not an IPv4
//    address in IPv6 form, and lies inside one of the private blocks, which are
//    written out below independently of the package's own table.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lanonly/addr.h"
#include "lanonly/prefix.h"
#include "lanonly/ranges.h"

namespace {

using ovrix::lanonly::Addr;
using ovrix::lanonly::Prefix;

void require(bool ok) {
  if (!ok) __builtin_trap();
}

struct Block {
  std::array<std::uint8_t, 16> bytes;  // the first bytes used: 4 for IPv4
  int bit_len;                         // 32 or 128
  int bits;
};

constexpr std::array<Block, 5> kPrivateBlocks{{
    {{10}, 32, 8},
    {{172, 16}, 32, 12},
    {{192, 168}, 32, 16},
    {{100, 64}, 32, 10},
    {{0xfc}, 128, 7},
}};

bool bit(std::span<const std::uint8_t> bytes, int i) {
  const auto index = static_cast<std::size_t>(i);
  return ((unsigned{bytes[index / 8]} >> (7 - index % 8)) & 1u) != 0;
}

bool insidePrivateBlock(const Prefix& p) {
  const std::span<const std::uint8_t> bytes = p.Address().Bytes();
  return std::any_of(kPrivateBlocks.begin(), kPrivateBlocks.end(), [&](const Block& block) {
    if (block.bit_len != p.Address().BitLen() || p.Bits() < block.bits) return false;
    for (int i = 0; i < block.bits; ++i) {
      if (bit(bytes, i) != bit(block.bytes, i)) return false;
    }
    return true;
  });
}

bool hostBitsClear(const Prefix& p) {
  const std::span<const std::uint8_t> bytes = p.Address().Bytes();
  for (int i = p.Bits(); i < p.Address().BitLen(); ++i) {
    if (bit(bytes, i)) return false;
  }
  return true;
}

void checkAddr(std::string_view text) {
  const ovrix::core::Result<Addr> addr = Addr::Parse(text);
  if (!addr) {
    require(addr.error().Message().starts_with("ip address: "));
    return;
  }
  require(addr->IsValid() && addr->Is4() != addr->Is6());
  const std::string printed = addr->ToString();
  const ovrix::core::Result<Addr> again = Addr::Parse(printed);
  require(again.has_value() && *again == *addr && again->ToString() == printed);

  const ovrix::core::Result<Addr> raw = Addr::FromBytes(addr->Bytes());
  require(raw.has_value() && *raw == addr->WithoutZone());
  require(addr->Unmap().Is4() == (addr->Is4() || addr->Is4In6()));
}

void checkPrefix(std::string_view text) {
  const ovrix::core::Result<Prefix> prefix = Prefix::Parse(text);
  if (!prefix) {
    require(prefix.error().Message().starts_with("ip prefix: "));
    return;
  }
  require(prefix->IsValid() && prefix->Address().Zone().empty());
  const std::string printed = prefix->ToString();
  const ovrix::core::Result<Prefix> again = Prefix::Parse(printed);
  require(again.has_value() && *again == *prefix && again->ToString() == printed);

  const Prefix masked = prefix->Masked();
  require(masked.Bits() == prefix->Bits() && hostBitsClear(masked) && masked.Masked() == masked);
  require(masked.Contains(prefix->Address()) && masked.Overlaps(*prefix));
}

void checkRanges(const std::vector<std::string>& entries) {
  const ovrix::core::Result<ovrix::lanonly::Ranges> ranges = ovrix::lanonly::Parse(entries);
  if (!ranges) {
    require(!ranges.error().Message().empty());
    return;
  }
  require(!ranges->Prefixes().empty());
  for (const Prefix& p : ranges->Prefixes()) {
    require(p.IsValid() && p.Address().Zone().empty() && !p.Address().Is4In6());
    require(hostBitsClear(p) && insidePrivateBlock(p));
    require(ranges->Contains(p.Address()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> entries;
  std::size_t start = 0;
  while (start <= input.size()) {
    const std::size_t end = std::min(input.find('\n', start), input.size());
    entries.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  for (const std::string& entry : entries) {
    checkAddr(entry);
    checkPrefix(entry);
  }
  checkRanges(entries);
  return 0;
}
