// An IP prefix: an address and the number of leading bits that name a network.
//
// The default value is the invalid prefix, which contains and overlaps
// nothing. A prefix never carries an IPv6 zone. An IPv4 prefix never contains
// or overlaps anything IPv6 and the other way round; in particular
// ::ffff:a.b.c.d is IPv6 and lies in no IPv4 prefix (unmap it first).
//
// Parse reads "address/bits": bits in decimal, 0-32 for IPv4 and 0-128 for
// IPv6, no sign and no leading zeros except "0" itself. Host bits may be set
// ("10.1.2.3/8" keeps its address); Masked() clears them. Errors read
// "ip prefix: ...".
#ifndef OVRIX_LANONLY_PREFIX_H_
#define OVRIX_LANONLY_PREFIX_H_

#include <string>
#include <string_view>

#include "core/error.h"
#include "lanonly/addr.h"

namespace ovrix::lanonly {

class Prefix {
 public:
  // The invalid prefix.
  Prefix() = default;

  // addr/bits, without addr's zone. Invalid if addr is invalid or bits lies
  // outside 0..addr.BitLen().
  [[nodiscard]] static Prefix From(const Addr& addr, int bits);

  [[nodiscard]] static core::Result<Prefix> Parse(std::string_view text);

  [[nodiscard]] bool IsValid() const noexcept { return bits_ >= 0; }
  [[nodiscard]] const Addr& Address() const noexcept { return addr_; }
  // The prefix length; -1 for the invalid prefix.
  [[nodiscard]] int Bits() const noexcept { return bits_; }

  // The same prefix with every bit past Bits() cleared (invalid stays invalid).
  [[nodiscard]] Prefix Masked() const;

  // Whether addr, of the same family and without a zone, lies in the prefix.
  [[nodiscard]] bool Contains(const Addr& addr) const noexcept;
  // Whether the two prefixes, of the same family, share any address.
  [[nodiscard]] bool Overlaps(const Prefix& other) const noexcept;

  // "10.0.0.0/8", "fc00::/7"; "invalid Prefix" for the invalid prefix.
  [[nodiscard]] std::string ToString() const;

  friend bool operator==(const Prefix& a, const Prefix& b) = default;

 private:
  Addr addr_;
  int bits_ = -1;  // -1 only in the invalid prefix
};

}  // namespace ovrix::lanonly

#endif  // OVRIX_LANONLY_PREFIX_H_
