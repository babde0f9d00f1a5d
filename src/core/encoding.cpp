/*
 * Converts bytes to base64 or hexadecimal text and back. Both base64 forms share one encoder and
 * one decoder, told apart by the alphabet or table passed in and by padding: the standard form
 * checks and strips it before decoding, while the URL-safe form goes straight to the table, where
 * "=" is an invalid character. A failed decode returns an error and no partial output.
 */
#include "core/encoding.h"

#include <array>

namespace ovrix::core {
namespace {

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Cannot clash with a real entry, since digit values run from 0 to 63.
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> MakeDecodeTable(std::string_view alphabet) {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    // The cast keeps the index non-negative where char is signed; lookups in DecodeUnpadded need
    // it even more, as their input may hold bytes above 127.
    table[static_cast<std::uint8_t>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr auto kStdDecode = MakeDecodeTable(kStdAlphabet);
constexpr auto kURLDecode = MakeDecodeTable(kURLAlphabet);

std::string Encode(std::span<const std::uint8_t> data, std::string_view alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of three, so 4 bytes reserve 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v =
        (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest == 0) return out;
  // One or two bytes remain, placed at the top of the 24-bit group with zeros below. The single
  // byte 0x4D gives digits 19 and 16, "TQ", and then "==" if padded.
  std::uint32_t v = std::uint32_t{data[i]} << 16;
  if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
  out += alphabet[(v >> 18) & 63];
  out += alphabet[(v >> 12) & 63];
  if (rest == 2) out += alphabet[(v >> 6) & 63];
  if (pad) out.append(3 - rest, '=');
  return out;
}

Error InvalidAt(std::size_t offset) {
  return Errorf("base64: invalid data at offset {}", offset);
}

// Decodes a text whose padding, if any, has been checked and removed: every
// quantum is whole except the last, which has 2 or 3 characters.
Result<Bytes> DecodeUnpadded(std::string_view text, const std::array<std::uint8_t, 256>& table) {
  // A lone last character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return Fail(InvalidAt(text.size() - 1));
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::uint8_t v = table[static_cast<std::uint8_t>(text[i])];
    if (v == kInvalid) return Fail(InvalidAt(i));
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Drops the bits just written, so acc holds fewer than 8 bits between characters and the
      // next shift cannot overflow.
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

}  // namespace

std::string Base64Encode(std::span<const std::uint8_t> data) {
  return Encode(data, kStdAlphabet, true);
}

Result<Bytes> Base64Decode(std::string_view text) {
  // Reports where the incomplete quantum starts: offset 4 for a length of 6.
  if (text.size() % 4 != 0) return Fail(InvalidAt(text.size() - text.size() % 4));
  std::size_t padding = 0;
  // Strips two "=" at most; a third stays in the text and fails the table lookup.
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
    ++padding;
  return DecodeUnpadded(text.substr(0, text.size() - padding), kStdDecode);
}

std::string Base64URLEncode(std::span<const std::uint8_t> data) {
  return Encode(data, kURLAlphabet, false);
}

Result<Bytes> Base64URLDecode(std::string_view text) {
  return DecodeUnpadded(text, kURLDecode);
}

std::string HexEncode(std::span<const std::uint8_t> data) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

Result<Bytes> HexDecode(std::string_view text) {
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return Fail(Errorf("hex: odd length {}", text.size()));
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    // The even length checked above keeps i + 1 inside the text.
    const int hi = digit(text[i]);
    const int lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return Fail(Errorf("hex: invalid byte at offset {}", hi < 0 ? i : i + 1));
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace ovrix::core
