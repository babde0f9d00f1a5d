// An IP address value: IPv4, or IPv6 with an optional zone.
//
// Addr is a small value type compared by value (family, bytes and zone). The
// default value is the invalid address, which is neither IPv4 nor IPv6 and lies
// in no prefix. An IPv4 address and its IPv6 form ::ffff:a.b.c.d are different
// values; Unmap() turns the second into the first.
//
// Parse is strict and identical on every platform (no system resolver):
//   IPv4  dotted decimal, exactly 4 parts, each 0-255, no leading zeros;
//   IPv6  eight groups of 1-4 hex digits (either case), "::" for one or more
//         groups of zeros, an optional dotted IPv4 tail for the last 32 bits,
//         and an optional zone "%name" (name non-empty, any bytes).
// Parse errors read "ip address: ..." and never repeat the whole text, so that a
// caller can wrap them as "candidate address %q: %w".
#ifndef OVRIX_LANONLY_ADDR_H_
#define OVRIX_LANONLY_ADDR_H_

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace ovrix::lanonly {

class Addr {
 public:
  using Bytes4 = std::array<std::uint8_t, 4>;
  using Bytes16 = std::array<std::uint8_t, 16>;

  // The invalid address.
  Addr() = default;

  // An IPv4 address from its 4 bytes in network order.
  [[nodiscard]] static Addr From4(const Bytes4& bytes) noexcept;
  // An IPv6 address (no zone) from its 16 bytes in network order; a mapped
  // IPv4 address stays IPv6.
  [[nodiscard]] static Addr From16(const Bytes16& bytes) noexcept;
  // From4 for 4 bytes, From16 for 16 bytes; any other length is an error.
  [[nodiscard]] static core::Result<Addr> FromBytes(std::span<const std::uint8_t> bytes);

  [[nodiscard]] static core::Result<Addr> Parse(std::string_view text);

  [[nodiscard]] bool IsValid() const noexcept { return family_ != Family::kNone; }
  [[nodiscard]] bool Is4() const noexcept { return family_ == Family::kV4; }
  [[nodiscard]] bool Is6() const noexcept { return family_ == Family::kV6; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  [[nodiscard]] bool Is4In6() const noexcept;
  // 32 for IPv4, 128 for IPv6, 0 for the invalid address.
  [[nodiscard]] int BitLen() const noexcept;

  // The IPv4 address behind ::ffff:a.b.c.d (its zone dropped); any other
  // address unchanged.
  [[nodiscard]] Addr Unmap() const;
  // The same address without an IPv6 zone.
  [[nodiscard]] Addr WithoutZone() const;
  // The IPv6 zone, empty if there is none.
  [[nodiscard]] const std::string& Zone() const noexcept { return zone_; }

  // The classes below judge ::ffff:a.b.c.d as the IPv4 address a.b.c.d.
  // 127.0.0.0/8, ::1.
  [[nodiscard]] bool IsLoopback() const noexcept;
  // 169.254.0.0/16, fe80::/10.
  [[nodiscard]] bool IsLinkLocalUnicast() const noexcept;
  // 224.0.0.0/4, ff00::/8.
  [[nodiscard]] bool IsMulticast() const noexcept;

  // The address's bytes in network order: 4 for IPv4, 16 for IPv6, none for the
  // invalid address. The view lives as long as this Addr; the zone is not part of it.
  [[nodiscard]] std::span<const std::uint8_t> Bytes() const noexcept;

  // Dotted decimal for IPv4; for IPv6 the canonical text of RFC 5952 (lower
  // case, the longest run of two or more zero groups shortened to "::", the
  // first of equal runs), ::ffff:a.b.c.d for a mapped IPv4 address, then
  // "%zone". The invalid address prints as "invalid IP". Parse reads the text
  // back to an equal Addr.
  [[nodiscard]] std::string ToString() const;

  friend bool operator==(const Addr& a, const Addr& b) = default;

 private:
  enum class Family : std::uint8_t { kNone, kV4, kV6 };

  // IPv4 addresses are kept in their ::ffff:a.b.c.d form (family_ tells the
  // two apart), which makes From4, Unmap and Is4In6 plain byte work.
  Bytes16 bytes_{};
  Family family_ = Family::kNone;
  std::string zone_;  // IPv6 only
};

}  // namespace ovrix::lanonly

#endif  // OVRIX_LANONLY_ADDR_H_
