// Text helpers: UTF-8 decoding and validation, UTF-16 conversion, the Unicode
// character classes the agent filters on, and Quote for "%q"-style messages.
#ifndef OVRIX_CORE_TEXT_H_
#define OVRIX_CORE_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace ovrix::core {

inline constexpr char32_t kReplacementChar = U'\uFFFD';

struct DecodedRune {
  char32_t rune;
  std::size_t size;  // bytes consumed; 0 only at the end of the text
};

// Decodes the character that starts at text[pos]. An invalid sequence
// (a stray byte, an overlong form, a surrogate, a value past U+10FFFF or a cut
// sequence) decodes as kReplacementChar with size 1, so that a loop over a text
// always advances. At the end of the text returns {kReplacementChar, 0}.
[[nodiscard]] DecodedRune DecodeRune(std::string_view text, std::size_t pos) noexcept;

// Appends the UTF-8 form of r; surrogates and values past U+10FFFF append
// kReplacementChar instead.
void AppendRune(std::string& out, char32_t r);

[[nodiscard]] bool ValidUTF8(std::string_view text) noexcept;

// UTF-8 to UTF-16. Each invalid byte becomes U+FFFD, so valid text round-trips
// exactly and nothing is dropped silently.
[[nodiscard]] std::u16string ToUTF16(std::string_view text);

// UTF-16 to UTF-8. An unpaired surrogate becomes U+FFFD.
[[nodiscard]] std::string FromUTF16(std::u16string_view units);

// Unicode general category Cf (format characters: soft hyphen, bidirectional
// controls, zero-width characters, the byte-order mark and the like), as of
// Unicode 15.
[[nodiscard]] bool IsFormatChar(char32_t r) noexcept;

// Unicode White_Space.
[[nodiscard]] bool IsSpace(char32_t r) noexcept;

// text without leading and trailing Unicode white space.
[[nodiscard]] std::string_view TrimSpace(std::string_view text) noexcept;

// The first n characters (code points) of text; invalid bytes count one each.
[[nodiscard]] std::string_view FirstRunes(std::string_view text, std::size_t n) noexcept;

// Whether r can be shown as itself inside quotes: false for control and format
// characters, surrogates, private-use characters, noncharacters, the line and
// paragraph separators and every space other than U+0020. Unassigned code
// points count as printable.
[[nodiscard]] bool IsPrintable(char32_t r) noexcept;

// The text in double quotes, with backslash escapes for quotes, backslashes,
// control characters (\n, \t, ... or \xHH), other characters that IsPrintable
// refuses (\uHHHH, \UHHHHHHHH) and bytes that are not valid UTF-8 (\xHH).
[[nodiscard]] std::string Quote(std::string_view text);

}  // namespace ovrix::core

#endif  // OVRIX_CORE_TEXT_H_
