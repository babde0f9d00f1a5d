// Test only: readable GoogleTest output for the package's value types, and
// parsers for texts a test knows to be valid.
#ifndef OVRIX_TESTS_LANONLY_TEST_UTIL_H_
#define OVRIX_TESTS_LANONLY_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <ostream>
#include <string_view>

#include "core/error.h"
#include "lanonly/addr.h"
#include "lanonly/prefix.h"

namespace ovrix::lanonly {

inline void PrintTo(const Addr& addr, std::ostream* os) {
  *os << addr.ToString();
}

inline void PrintTo(const Prefix& prefix, std::ostream* os) {
  *os << prefix.ToString();
}

// The address in text; a test failure (and the invalid address) if it does not parse.
inline Addr MustAddr(std::string_view text) {
  const core::Result<Addr> addr = Addr::Parse(text);
  if (!addr) {
    ADD_FAILURE() << "Addr::Parse(" << text << "): " << addr.error().Message();
    return Addr();
  }
  return *addr;
}

// The prefix in text; a test failure (and the invalid prefix) if it does not parse.
inline Prefix MustPrefix(std::string_view text) {
  const core::Result<Prefix> prefix = Prefix::Parse(text);
  if (!prefix) {
    ADD_FAILURE() << "Prefix::Parse(" << text << "): " << prefix.error().Message();
    return Prefix();
  }
  return *prefix;
}

}  // namespace ovrix::lanonly

#endif  // OVRIX_TESTS_LANONLY_TEST_UTIL_H_
