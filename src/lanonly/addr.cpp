/*
 * Parses, classifies and prints IPv4 and IPv6 addresses. Both families live in the same 16 bytes,
 * IPv4 in its ::ffff:a.b.c.d form, and family_ tells them apart, so Unmap changes the family and
 * leaves the bytes alone. Parse picks parse4 or parse6 by the first separator and wraps the result
 * with From4 or From16. The loopback, link-local and multicast tests unmap first, so a mapped
 * address is judged as the IPv4 address it carries.
 */
#include "lanonly/addr.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <optional>

#include "core/text.h"

namespace ovrix::lanonly {
namespace {

// The first 12 bytes of every ::ffff:a.b.c.d address.
constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::string quoteChar(char c) {
  return core::Quote(std::string_view(&c, 1));
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The value of a hex digit, or nothing.
std::optional<unsigned> hexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

// Checks the characters first, so the later loops can treat whatever lies between dots as digits.
// parse6 also uses this for a dotted tail.
core::Result<Addr::Bytes4> parse4(std::string_view text) {
  for (const char c : text) {
    if (!isDigit(c) && c != '.') {
      return core::Fail(
          core::Errorf("ip address: unexpected character {} in IPv4 address", quoteChar(c)));
    }
  }
  // Exactly four parts means one per output byte, so start stays within the text whenever the loop
  // below calls substr.
  const auto parts = std::count(text.begin(), text.end(), '.') + 1;
  if (parts != 4) {
    return core::Fail(core::Errorf("ip address: IPv4 address has {} parts, needs 4", parts));
  }
  Addr::Bytes4 out{};
  std::size_t start = 0;
  for (std::uint8_t& byte : out) {
    // The last part has no dot after it; min turns npos into the end of the text.
    const std::size_t dot = std::min(text.find('.', start), text.size());
    const std::string_view part = text.substr(start, dot - start);
    start = dot + 1;
    if (part.empty()) return core::Fail(core::Errorf("ip address: empty IPv4 part"));
    // A lone "0" passes, but "010" is refused because some parsers read it as octal 8 and others
    // as 10.
    if (part.size() > 1 && part[0] == '0') {
      return core::Fail(
          core::Errorf("ip address: IPv4 part {} has a leading zero", core::Quote(part)));
    }
    unsigned value = 0;
    // Longer parts are not summed, so value stays at or below 999 and cannot overflow.
    if (part.size() <= 3) {
      for (const char c : part)
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (part.size() > 3 || value > 255) {
      return core::Fail(core::Errorf("ip address: IPv4 part {} is above 255", core::Quote(part)));
    }
    byte = static_cast<std::uint8_t>(value);
  }
  return out;
}

// text holds at least one ':' and no zone.
core::Result<Addr::Bytes16> parse6(std::string_view text) {
  Addr::Bytes16 out{};
  std::size_t filled = 0;               // bytes of out written so far
  std::optional<std::size_t> ellipsis;  // where "::" stands in out
  std::size_t pos = 0;
  // Taken before the loop, which would report the leading colon as an empty group. For "::" alone
  // the loop does not run and the gap becomes all 16 bytes.
  if (text.starts_with("::")) {
    ellipsis = 0;
    pos = 2;
  }
  while (filled < out.size() && pos < text.size()) {
    unsigned group = 0;
    std::size_t digits = 0;
    // Reads ahead without moving pos, so that a dotted tail can be handed to parse4 from its first
    // digit.
    while (pos + digits < text.size()) {
      const std::optional<unsigned> v = hexValue(text[pos + digits]);
      if (!v) break;
      if (digits == 4) {
        return core::Fail(core::Errorf("ip address: IPv6 group has more than 4 hex digits"));
      }
      group = group * 16 + *v;
      ++digits;
    }
    if (pos + digits < text.size() && text[pos + digits] == '.') {
      // The dotted IPv4 tail, which must end the text and fill the last 32 bits.
      if (filled > 12 || (!ellipsis && filled != 12)) {
        return core::Fail(
            core::Errorf("ip address: embedded IPv4 address must take the last 32 bits"));
      }
      const core::Result<Addr::Bytes4> v4 = parse4(text.substr(pos));
      if (!v4) return core::Fail(v4.error());
      std::copy(v4->begin(), v4->end(), out.begin() + static_cast<std::ptrdiff_t>(filled));
      filled += 4;
      pos = text.size();
      break;
    }
    if (digits == 0) {
      if (text[pos] == ':') return core::Fail(core::Errorf("ip address: empty IPv6 group"));
      return core::Fail(core::Errorf("ip address: unexpected character {} in IPv6 address",
                                     quoteChar(text[pos])));
    }
    // filled grows in twos here and is below 16, so filled + 1 is still inside out.
    out[filled] = static_cast<std::uint8_t>(group >> 8);
    out[filled + 1] = static_cast<std::uint8_t>(group & 0xffu);
    filled += 2;
    pos += digits;
    if (pos == text.size()) break;
    if (text[pos] != ':') {
      return core::Fail(core::Errorf("ip address: unexpected character {} in IPv6 address",
                                     quoteChar(text[pos])));
    }
    ++pos;
    // A single colon at the end is an error. In "1::" pos is now on the second colon, so the text
    // gets past this check.
    if (pos == text.size())
      return core::Fail(core::Errorf("ip address: IPv6 address ends in \":\""));
    if (text[pos] == ':') {
      if (ellipsis)
        return core::Fail(core::Errorf("ip address: IPv6 address has more than one \"::\""));
      ellipsis = filled;
      ++pos;
    }
  }
  // The loop also stops when out is full; text left over then is a ninth group or more.
  if (pos != text.size()) {
    return core::Fail(core::Errorf("ip address: IPv6 address has more than 8 groups"));
  }
  if (filled < out.size()) {
    if (!ellipsis)
      return core::Fail(core::Errorf("ip address: IPv6 address has fewer than 8 groups"));
    // Move what follows "::" to the end and fill the gap with zeros.
    const std::size_t gap = out.size() - filled;
    // Copies from the back because source and target can overlap. For "1::2", filled is 4, the
    // ellipsis 2 and the gap 12: bytes 2 and 3 move to 14 and 15, and bytes 2 to 13 become zero.
    for (std::size_t i = filled; i-- > *ellipsis;)
      out[i + gap] = out[i];
    std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(*ellipsis), gap, std::uint8_t{0});
  } else if (ellipsis) {
    return core::Fail(
        core::Errorf("ip address: \"::\" must stand for at least one group of zeros"));
  }
  return out;
}

}  // namespace

Addr Addr::From4(const Bytes4& bytes) noexcept {
  Addr a;
  std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), a.bytes_.begin());
  std::copy(bytes.begin(), bytes.end(), a.bytes_.begin() + 12);
  a.family_ = Family::kV4;
  return a;
}

Addr Addr::From16(const Bytes16& bytes) noexcept {
  Addr a;
  a.bytes_ = bytes;
  a.family_ = Family::kV6;
  return a;
}

// The length alone decides the family: 16 bytes holding a mapped IPv4 address stay IPv6 until
// Unmap is called.
core::Result<Addr> Addr::FromBytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() == 4) {
    Bytes4 b4{};
    std::copy(bytes.begin(), bytes.end(), b4.begin());
    return From4(b4);
  }
  if (bytes.size() == 16) {
    Bytes16 b16{};
    std::copy(bytes.begin(), bytes.end(), b16.begin());
    return From16(b16);
  }
  return core::Fail(core::Errorf("ip address: {} bytes, want 4 or 16", bytes.size()));
}

core::Result<Addr> Addr::Parse(std::string_view text) {
  if (text.empty()) return core::Fail(core::Errorf("ip address: empty text"));
  // The first separator tells the family.
  for (std::size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '.': {
        const core::Result<Bytes4> v4 = parse4(text);
        if (!v4) return core::Fail(v4.error());
        return From4(*v4);
      }
      case ':': {
        // The zone is everything after the first percent sign, taken as it stands: "fe80::1%eth0"
        // has the zone "eth0". Without a percent sign, substr(0, npos) below is the whole text.
        const std::size_t percent = text.find('%');
        const std::string_view zone =
            percent == std::string_view::npos ? std::string_view() : text.substr(percent + 1);
        if (percent != std::string_view::npos && zone.empty()) {
          return core::Fail(core::Errorf("ip address: empty IPv6 zone after \"%\""));
        }
        const core::Result<Bytes16> v6 = parse6(text.substr(0, percent));
        if (!v6) return core::Fail(v6.error());
        Addr a = From16(*v6);
        a.zone_ = zone;
        return a;
      }
      case '%':
        return core::Fail(core::Errorf("ip address: zone without an IPv6 address"));
      default:
        break;
    }
  }
  return core::Fail(core::Errorf("ip address: not an IPv4 or IPv6 address"));
}

// False for an address made by From4, although its bytes begin with the same prefix.
bool Addr::Is4In6() const noexcept {
  return Is6() && std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes_.begin());
}

int Addr::BitLen() const noexcept {
  switch (family_) {
    case Family::kV4:
      return 32;
    case Family::kV6:
      return 128;
    case Family::kNone:
      break;
  }
  return 0;
}

Addr Addr::Unmap() const {
  if (!Is4In6()) return *this;
  // Built afresh rather than copied, so a mapped address loses its zone; an address returned above
  // keeps it.
  Addr a;
  a.bytes_ = bytes_;
  a.family_ = Family::kV4;
  return a;
}

Addr Addr::WithoutZone() const {
  Addr a = *this;
  a.zone_.clear();
  return a;
}

bool Addr::IsLoopback() const noexcept {
  const Addr a = Unmap();
  if (a.Is4()) return a.bytes_[12] == 127;
  if (a.Is6())
    return std::all_of(a.bytes_.begin(), a.bytes_.end() - 1,
                       [](std::uint8_t b) { return b == 0; }) &&
           a.bytes_[15] == 1;
  return false;
}

bool Addr::IsLinkLocalUnicast() const noexcept {
  const Addr a = Unmap();
  if (a.Is4()) return a.bytes_[12] == 169 && a.bytes_[13] == 254;
  // The mask keeps the top two bits of the second byte, which gives fe80::/10: fe80 to febf match,
  // fec0 does not.
  if (a.Is6()) return a.bytes_[0] == 0xfe && (a.bytes_[1] & 0xc0u) == 0x80u;
  return false;
}

bool Addr::IsMulticast() const noexcept {
  const Addr a = Unmap();
  // The high four bits are 1110 for first bytes 224 to 239.
  if (a.Is4()) return (a.bytes_[12] & 0xf0u) == 0xe0u;
  if (a.Is6()) return a.bytes_[0] == 0xff;
  return false;
}

// The span points into this object and must not outlive it. It has 4 bytes, 16, or none for an
// address without a family.
std::span<const std::uint8_t> Addr::Bytes() const noexcept {
  switch (family_) {
    case Family::kV4:
      return std::span<const std::uint8_t>(bytes_).subspan(12);
    case Family::kV6:
      return bytes_;
    case Family::kNone:
      break;
  }
  return {};
}

std::string Addr::ToString() const {
  const auto dotted = [this] {
    return fmt::format("{}.{}.{}.{}", bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
  };
  if (Is4()) return dotted();
  if (!Is6()) return "invalid IP";

  std::string out;
  if (Is4In6()) {
    out = "::ffff:" + dotted();
  } else {
    std::array<unsigned, 8> groups{};
    for (std::size_t g = 0; g < groups.size(); ++g)
      groups[g] = (unsigned{bytes_[2 * g]} << 8) | bytes_[2 * g + 1];
    // The longest run of two or more zero groups, the first of equal runs.
    std::size_t best_start = groups.size();
    // Starting at 1 leaves a single zero group written out, and the strict comparison below keeps
    // the earlier of equal runs. If no run qualifies, best_start stays 8, an index the printing
    // loop does not reach.
    std::size_t best_len = 1;
    for (std::size_t g = 0; g < groups.size();) {
      std::size_t end = g;
      while (end < groups.size() && groups[end] == 0)
        ++end;
      if (end - g > best_len) {
        best_start = g;
        best_len = end - g;
      }
      // A group that is not zero moves on by one; a run is skipped whole.
      g = end == g ? g + 1 : end;
    }
    for (std::size_t g = 0; g < groups.size(); ++g) {
      if (g == best_start) {
        out += "::";
        // The loop's own increment adds the last step. In 1:0:0:0:0:0:0:2 the run starts at 1 with
        // length 6, so g becomes 6 and then 7, giving "1::2".
        g += best_len - 1;
        continue;
      }
      // Adds no separator at the start or straight after "::", which already ends in a colon.
      if (!out.empty() && out.back() != ':') out += ':';
      out += fmt::format("{:x}", groups[g]);
    }
  }
  if (!zone_.empty()) {
    out += '%';
    out += zone_;
  }
  return out;
}

}  // namespace ovrix::lanonly
