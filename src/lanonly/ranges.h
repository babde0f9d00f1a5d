// The address ranges a LAN-only media session may use.
//
// The signalling server sends the allowed ranges as texts; Parse checks them
// and accepts only ranges that lie inside the private address blocks:
//   10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16   IPv4 private
//   100.64.0.0/10                               IPv4 carrier-grade NAT
//   fc00::/7                                    IPv6 unique local
// Each entry is a range "10.100.0.0/16" or a single address "10.1.2.3" (taken
// as /32 or /128). Host bits are cleared: "10.100.5.7/16" means 10.100.0.0/16.
// The error messages are meant for people, as they stand.
#ifndef OVRIX_LANONLY_RANGES_H_
#define OVRIX_LANONLY_RANGES_H_

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "lanonly/addr.h"
#include "lanonly/prefix.h"

namespace ovrix::lanonly {

class Ranges;

// Trims white space from each entry and skips empty ones; the first entry that
// is not an allowed range fails the whole list with a message naming it. A list
// with no entry left fails too.
[[nodiscard]] core::Result<Ranges> Parse(std::span<const std::string> entries);

// A checked list of allowed ranges. Every prefix is valid, has its host bits
// clear and lies inside a private block; only Parse makes non-empty lists.
class Ranges {
 public:
  // No range: contains nothing.
  Ranges() = default;

  // Whether addr may be used: false for the invalid address; otherwise the
  // address, without its IPv6 zone and with ::ffff:a.b.c.d read as a.b.c.d,
  // lies in one of the ranges of its own family.
  [[nodiscard]] bool Contains(const Addr& addr) const;

  // The ranges in the order of the entries they came from.
  [[nodiscard]] std::span<const Prefix> Prefixes() const noexcept { return prefixes_; }

 private:
  friend core::Result<Ranges> Parse(std::span<const std::string> entries);
  explicit Ranges(std::vector<Prefix> prefixes) : prefixes_(std::move(prefixes)) {}

  std::vector<Prefix> prefixes_;
};

}  // namespace ovrix::lanonly

#endif  // OVRIX_LANONLY_RANGES_H_
