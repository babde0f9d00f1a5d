/*
 * Walks UTF-8 one code point at a time and builds the conversions, filters and quoting on top of
 * that. DecodeRune is the single reader: the loops here advance by the size it returns, so they
 * agree on where a character ends and how a bad byte counts. AppendRune is its counterpart for
 * output, used by FromUTF16 and Quote. The functions share only constant tables, so they can run
 * on several threads at once.
 */
#include "core/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace ovrix::core {
namespace {

// Both ends are inclusive. Tables of ranges must stay sorted and free of overlaps, because
// InRanges searches them by halves.
struct RuneRange {
  char32_t first;
  char32_t last;
};

// Unicode 15.0, general category Cf.
constexpr std::array kFormatChars{
    RuneRange{0x00AD, 0x00AD},   RuneRange{0x0600, 0x0605},   RuneRange{0x061C, 0x061C},
    RuneRange{0x06DD, 0x06DD},   RuneRange{0x070F, 0x070F},   RuneRange{0x0890, 0x0891},
    RuneRange{0x08E2, 0x08E2},   RuneRange{0x180E, 0x180E},   RuneRange{0x200B, 0x200F},
    RuneRange{0x202A, 0x202E},   RuneRange{0x2060, 0x2064},   RuneRange{0x2066, 0x206F},
    RuneRange{0xFEFF, 0xFEFF},   RuneRange{0xFFF9, 0xFFFB},   RuneRange{0x110BD, 0x110BD},
    RuneRange{0x110CD, 0x110CD}, RuneRange{0x13430, 0x1343F}, RuneRange{0x1BCA0, 0x1BCA3},
    RuneRange{0x1D173, 0x1D17A}, RuneRange{0xE0001, 0xE0001}, RuneRange{0xE0020, 0xE007F},
};

// Unicode 15.0, general category Zs, without U+0020.
constexpr std::array kOtherSpaces{
    RuneRange{0x00A0, 0x00A0}, RuneRange{0x1680, 0x1680}, RuneRange{0x2000, 0x200A},
    RuneRange{0x202F, 0x202F}, RuneRange{0x205F, 0x205F}, RuneRange{0x3000, 0x3000},
};

// Finds the first range that starts after r; only the range before it can hold r. For 0x0603 in
// kFormatChars the search stops at 0x061C, and the range before it, 0x0600 to 0x0605, matches;
// 0x0610 lands on the same range but lies past its end.
template <std::size_t N>
bool InRanges(const std::array<RuneRange, N>& ranges, char32_t r) {
  auto it =
      std::upper_bound(ranges.begin(), ranges.end(), r,
                       [](char32_t value, const RuneRange& range) { return value < range.first; });
  // A value below the first range has no predecessor, so begin() must be ruled out before
  // std::prev.
  return it != ranges.begin() && r <= std::prev(it)->last;
}

constexpr bool IsSurrogate(char32_t r) {
  return r >= 0xD800 && r <= 0xDFFF;
}

}  // namespace

// The lead byte gives the length, the first payload bits and the smallest value that length may
// encode; each continuation byte then adds six bits. E2 82 AC starts as 0x2, grows to 0x82 and
// ends as 0x20AC.
DecodedRune DecodeRune(std::string_view text, std::size_t pos) noexcept {
  if (pos >= text.size()) return {kReplacementChar, 0};
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[pos + i]); };
  const std::uint8_t b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};

  std::size_t size;
  char32_t r;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2, r = b0 & 0x1Fu, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3, r = b0 & 0x0Fu, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4, r = b0 & 0x07u, min = 0x10000;
  } else {
    // Left over are continuation bytes, C0 and C1 (which could only start overlong forms) and F5
    // upwards (past U+10FFFF).
    return {kReplacementChar, 1};
  }
  // Must come before the loop, which reads up to size bytes without checking the end again.
  if (text.size() - pos < size) return {kReplacementChar, 1};
  for (std::size_t i = 1; i < size; ++i) {
    const std::uint8_t b = byte(i);
    // Only the lead byte is consumed on failure, so the byte that broke the sequence is decoded
    // afresh and may start a valid character.
    if ((b & 0xC0u) != 0x80u) return {kReplacementChar, 1};
    r = (r << 6) | (b & 0x3Fu);
  }
  // E0 80 AF has the right shape but yields 0x2F, below min 0x800, so it is refused as overlong;
  // F4 90 80 80 yields 0x110000, which is too large.
  if (r < min || r > 0x10FFFF || IsSurrogate(r)) return {kReplacementChar, 1};
  return {r, size};
}

void AppendRune(std::string& out, char32_t r) {
  // Replaced before the length is chosen, so the substitute gets its own three-byte form.
  if (r > 0x10FFFF || IsSurrogate(r)) r = kReplacementChar;
  const auto put = [&](char32_t bits) { out.push_back(static_cast<char>(bits)); };
  if (r < 0x80) {
    put(r);
  } else if (r < 0x800) {
    put(0xC0 | (r >> 6));
    put(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    put(0xE0 | (r >> 12));
    put(0x80 | ((r >> 6) & 0x3F));
    put(0x80 | (r & 0x3F));
  } else {
    put(0xF0 | (r >> 18));
    put(0x80 | ((r >> 12) & 0x3F));
    put(0x80 | ((r >> 6) & 0x3F));
    put(0x80 | (r & 0x3F));
  }
}

bool ValidUTF8(std::string_view text) noexcept {
  for (std::size_t pos = 0; pos < text.size();) {
    const DecodedRune d = DecodeRune(text, pos);
    // A real U+FFFD in the text takes three bytes; size 1 is what marks an error.
    if (d.rune == kReplacementChar && d.size == 1) return false;
    pos += d.size;
  }
  return true;
}

std::u16string ToUTF16(std::string_view text) {
  std::u16string out;
  // Enough for the whole result: no sequence yields more units than it has bytes.
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const DecodedRune d = DecodeRune(text, pos);
    pos += d.size;
    if (d.rune < 0x10000) {
      out.push_back(static_cast<char16_t>(d.rune));
    } else {
      // U+1F600 leaves v = 0xF600: the top ten bits, 0x3D, give D83D and the low ten, 0x200, give
      // DE00.
      const char32_t v = d.rune - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    }
  }
  return out;
}

std::string FromUTF16(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t r = units[i];
    // The bounds test precedes the look at the next unit, so a high surrogate at the very end
    // counts as unpaired.
    if (r >= 0xD800 && r <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      r = 0x10000 + ((r - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
      // Skips the low half, which would otherwise be emitted again as a lone surrogate.
      ++i;
    }
    AppendRune(out, r);  // a lone surrogate comes out as U+FFFD
  }
  return out;
}

bool IsSpace(char32_t r) noexcept {
  return (r >= 0x09 && r <= 0x0D) || r == 0x20 || r == 0x85 || r == 0xA0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F ||
         r == 0x3000;
}

std::string_view TrimSpace(std::string_view text) noexcept {
  // These starting values cross, so a text that is empty or all space ends with begin >= end and
  // gives an empty view.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const DecodedRune d = DecodeRune(text, pos);
    // An invalid byte is not space, even though it decodes as U+FFFD.
    const bool space =
        d.size > 0 && IsSpace(d.rune) && !(d.rune == kReplacementChar && d.size == 1);
    if (!space) {
      begin = std::min(begin, pos);
      // Moves only on non-space, so inner spaces are kept and trailing ones fall outside.
      end = pos + d.size;
    }
    pos += d.size;
  }
  return begin >= end ? std::string_view() : text.substr(begin, end - begin);
}

// The result is a view into text and never cuts a valid character in half.
std::string_view FirstRunes(std::string_view text, std::size_t n) noexcept {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i)
    pos += DecodeRune(text, pos).size;
  return text.substr(0, pos);
}

bool IsFormatChar(char32_t r) noexcept {
  return InRanges(kFormatChars, r);
}

bool IsPrintable(char32_t r) noexcept {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;  // control characters
  if (r < 0x7F) return true;
  if (r > 0x10FFFF || IsSurrogate(r)) return false;
  if (r == 0x2028 || r == 0x2029) return false;                    // line and paragraph separators
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;  // private use
  // The mask catches the last two code points of each plane: 0x1FFFF & 0xFFFE is 0xFFFE.
  if ((r >= 0xFDD0 && r <= 0xFDEF) || (r & 0xFFFE) == 0xFFFE) return false;  // noncharacters
  return !IsFormatChar(r) && !InRanges(kOtherSpaces, r);
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t pos = 0; pos < text.size();) {
    const DecodedRune d = DecodeRune(text, pos);
    // Shows the raw byte, which the decoded rune no longer holds; a genuine U+FFFD goes on to be
    // printed as itself.
    if (d.rune == kReplacementChar && d.size == 1) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<std::uint8_t>(text[pos]));
      pos += 1;
      continue;
    }
    pos += d.size;
    const char32_t r = d.rune;
    // Each continue here moves on to the next character, as pos has already advanced.
    switch (r) {
      case U'"':
        out += "\\\"";
        continue;
      case U'\\':
        out += "\\\\";
        continue;
      case U'\a':
        out += "\\a";
        continue;
      case U'\b':
        out += "\\b";
        continue;
      case U'\f':
        out += "\\f";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case U'\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (IsPrintable(r)) {
      AppendRune(out, r);
    } else if (r < 0x20 || r == 0x7F) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<std::uint32_t>(r));
    } else if (r < 0x10000) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<std::uint32_t>(r));
    } else {
      fmt::format_to(std::back_inserter(out), "\\U{:08x}", static_cast<std::uint32_t>(r));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace ovrix::core
