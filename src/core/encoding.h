// Byte strings and their text forms: base64 (standard with padding, and
// URL-safe without padding) and hexadecimal.
#ifndef OVRIX_CORE_ENCODING_H_
#define OVRIX_CORE_ENCODING_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace ovrix::core {

using Bytes = std::vector<std::uint8_t>;

// Standard base64 with "=" padding (RFC 4648 section 4).
[[nodiscard]] std::string Base64Encode(std::span<const std::uint8_t> data);
// Accepts only the standard alphabet with correct padding; no white space.
[[nodiscard]] Result<Bytes> Base64Decode(std::string_view text);

// URL-safe base64 without padding (RFC 4648 section 5, no trailing "=").
[[nodiscard]] std::string Base64URLEncode(std::span<const std::uint8_t> data);
// Accepts only the URL-safe alphabet and no padding; no white space.
[[nodiscard]] Result<Bytes> Base64URLDecode(std::string_view text);

// Lower-case hexadecimal, two digits per byte.
[[nodiscard]] std::string HexEncode(std::span<const std::uint8_t> data);
// Either letter case; the length must be even.
[[nodiscard]] Result<Bytes> HexDecode(std::string_view text);

// The bytes of a text, for the functions above.
inline std::span<const std::uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace ovrix::core

#endif  // OVRIX_CORE_ENCODING_H_
