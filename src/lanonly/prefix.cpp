/*
 * Reads "address/bits" texts into prefixes and compares addresses by their leading bits in network
 * byte order. Parse splits the text, lets Addr::Parse and parseBits judge the halves, and hands
 * both to From. Contains and Overlaps run sameFamily before sameLeadingBits, because only a
 * matching family guarantees two spans of equal length. Neither needs a masked prefix, since bits
 * past the length are not compared.
 */
#include "lanonly/prefix.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/text.h"

namespace ovrix::lanonly {
namespace {

// Whether the first `bits` bits of a and b (the same length) are equal.
bool sameLeadingBits(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                     int bits) noexcept {
  const auto whole = static_cast<std::size_t>(bits / 8);
  const int rest = bits % 8;
  if (!std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(whole), b.begin())) {
    return false;
  }
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xffu << (8 - rest));
  return ((a[whole] ^ b[whole]) & mask) == 0;
}

bool sameFamily(const Addr& a, const Addr& b) noexcept {
  return a.IsValid() && a.Is4() == b.Is4() && a.Is6() == b.Is6();
}

core::Result<int> parseBits(std::string_view text, int max) {
  if (text.empty()) return core::Fail(core::Errorf("ip prefix: empty prefix length"));
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return core::Fail(
        core::Errorf("ip prefix: prefix length {} is not a decimal number", core::Quote(text)));
  }
  if (text.size() > 1 && text[0] == '0') {
    return core::Fail(
        core::Errorf("ip prefix: prefix length {} has a leading zero", core::Quote(text)));
  }
  int bits = 0;
  // Four digits or more are refused unread, so bits stays at 999 or below and cannot overflow.
  if (text.size() <= 3) {
    for (const char c : text)
      bits = bits * 10 + (c - '0');
  }
  if (text.size() > 3 || bits > max) {
    return core::Fail(core::Errorf("ip prefix: prefix length {} is above {} for IPv{}",
                                   core::Quote(text), max, max == 32 ? 4 : 6));
  }
  return bits;
}

}  // namespace

Prefix Prefix::From(const Addr& addr, int bits) {
  if (!addr.IsValid() || bits < 0 || bits > addr.BitLen()) return Prefix();
  Prefix p;
  p.addr_ = addr.WithoutZone();
  p.bits_ = bits;
  return p;
}

core::Result<Prefix> Prefix::Parse(std::string_view text) {
  // The last slash separates, as a zone may hold slashes itself: "fe80::1%a/b/64" splits before 64
  // and then fails for its zone.
  const std::size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) {
    return core::Fail(core::Errorf("ip prefix: no \"/\" before the prefix length"));
  }
  const core::Result<Addr> addr = Addr::Parse(text.substr(0, slash));
  if (!addr) return core::Fail(core::Errorf("ip prefix: {}", addr.error()));
  // From would drop the zone silently, so it has to be refused here.
  if (!addr->Zone().empty()) {
    return core::Fail(core::Errorf("ip prefix: an IPv6 zone has no place in a prefix"));
  }
  const core::Result<int> bits = parseBits(text.substr(slash + 1), addr->BitLen());
  if (!bits) return core::Fail(bits.error());
  return From(*addr, *bits);
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return Prefix();
  Addr::Bytes16 bytes{};
  const std::span<const std::uint8_t> src = addr_.Bytes();
  std::copy(src.begin(), src.end(), bytes.begin());
  const auto whole = static_cast<std::size_t>(bits_ / 8);
  const int rest = bits_ % 8;
  if (rest != 0) bytes[whole] &= static_cast<std::uint8_t>(0xffu << (8 - rest));
  std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(whole + (rest != 0 ? 1 : 0)), bytes.end(),
            std::uint8_t{0});

  Prefix p;
  if (addr_.Is4()) {
    p.addr_ = Addr::From4({bytes[0], bytes[1], bytes[2], bytes[3]});
  } else {
    p.addr_ = Addr::From16(bytes);
  }
  p.bits_ = bits_;
  return p;
}

bool Prefix::Contains(const Addr& addr) const noexcept {
  return IsValid() && sameFamily(addr_, addr) && addr.Zone().empty() &&
         sameLeadingBits(addr_.Bytes(), addr.Bytes(), bits_);
}

bool Prefix::Overlaps(const Prefix& other) const noexcept {
  return IsValid() && other.IsValid() && sameFamily(addr_, other.addr_) &&
         sameLeadingBits(addr_.Bytes(), other.addr_.Bytes(), std::min(bits_, other.bits_));
}

std::string Prefix::ToString() const {
  if (!IsValid()) return "invalid Prefix";
  return fmt::format("{}/{}", addr_.ToString(), bits_);
}

}  // namespace ovrix::lanonly
