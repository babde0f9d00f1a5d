// Test only: byte strings written as spaced hexadecimal ("00 00 01 65"), and
// NAL unit lists in the same form, for readable tables and failure output.
#ifndef OVRIX_TESTS_ENCODE_TEST_UTIL_H_
#define OVRIX_TESTS_ENCODE_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core/encoding.h"
#include "encode/nal.h"

namespace ovrix::encode {

// The bytes of spaced hexadecimal; a test failure (and no bytes) if it is not hex.
inline core::Bytes Hex(std::string_view spaced) {
  std::string digits(spaced);
  digits.erase(std::remove(digits.begin(), digits.end(), ' '), digits.end());
  core::Result<core::Bytes> bytes = core::HexDecode(digits);
  if (!bytes) {
    ADD_FAILURE() << "not hex: " << spaced;
    return {};
  }
  return *bytes;
}

// Spaced lower-case hexadecimal of bytes, as the tables write it.
inline std::string Spaced(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (const std::uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += core::HexEncode(std::span<const std::uint8_t>(&b, 1));
  }
  return out;
}

inline std::vector<std::string> Spaced(const NALUnits& units) {
  std::vector<std::string> out;
  for (const NALUnit nal : units)
    out.push_back(Spaced(nal));
  return out;
}

}  // namespace ovrix::encode

#endif  // OVRIX_TESTS_ENCODE_TEST_UTIL_H_
