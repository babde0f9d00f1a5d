#include "core/text.h"

#include <gtest/gtest.h>

#include <string>

namespace ovrix::core {
namespace {

TEST(QuoteTest, EscapesLikeGoQuoting) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"https://example.com", R"("https://example.com")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {R"(C:\dir)", R"("C:\\dir")"},
      {"a\nb\tc\r", R"("a\nb\tc\r")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("nul\0byte", 8), R"("nul\x00byte")"},
      {"\x1b[31m", R"("\x1b[31m")"},
      {"del\x7f", R"("del\x7f")"},
      {"\xc2\x85", R"("\u0085")"},                                   // C1 control
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // printable stays
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},                  // astral, printable
      {"\xe2\x80\xae", R"("\u202e")"},                               // bidi override (format)
      {"\xef\xbb\xbf", R"("\ufeff")"},                               // byte-order mark
      {"\xc2\xa0", R"("\u00a0")"},                                   // no-break space
      {"\xe2\x80\xa8", R"("\u2028")"},                               // line separator
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},                       // language tag
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                          // a real U+FFFD is printable
      {"bad\xff", R"("bad\xff")"},                                   // invalid byte
      {"\xe2\x82", R"("\xe2\x82")"},                                 // cut sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                                 // overlong slash
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                         // encoded surrogate
  };
  for (const Case& c : cases)
    EXPECT_EQ(Quote(c.in), c.want) << "input bytes: " << c.in.size();
}

TEST(Utf8Test, ValidityAndDecoding) {
  EXPECT_TRUE(ValidUTF8(""));
  EXPECT_TRUE(ValidUTF8("plain"));
  EXPECT_TRUE(ValidUTF8("\xf4\x8f\xbf\xbf"));   // U+10FFFF
  EXPECT_FALSE(ValidUTF8("\xf4\x90\x80\x80"));  // past U+10FFFF
  EXPECT_FALSE(ValidUTF8("\xe0\x80\xaf"));      // overlong
  EXPECT_FALSE(ValidUTF8("\xed\xbf\xbf"));      // surrogate
  EXPECT_FALSE(ValidUTF8("\x80"));
  EXPECT_FALSE(ValidUTF8("ab\xc3"));

  const std::string text = "a\xc3\xa9\xff";
  EXPECT_EQ(DecodeRune(text, 0).rune, U'a');
  EXPECT_EQ(DecodeRune(text, 1).rune, U'\u00e9');
  EXPECT_EQ(DecodeRune(text, 1).size, 2u);
  EXPECT_EQ(DecodeRune(text, 3).rune, kReplacementChar);
  EXPECT_EQ(DecodeRune(text, 3).size, 1u);
  EXPECT_EQ(DecodeRune(text, 4).size, 0u);
}

TEST(Utf16Test, ConvertsBothWays) {
  const std::string text = "A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  const std::u16string units = ToUTF16(text);
  EXPECT_EQ(units, (std::u16string{u'A', u'\u00e9', u'\u20ac', 0xD83D, 0xDE00}));
  EXPECT_EQ(FromUTF16(units), text);

  // Nothing is dropped: bad input turns into U+FFFD one for one.
  EXPECT_EQ(ToUTF16("x\xffy"), (std::u16string{u'x', 0xFFFD, u'y'}));
  EXPECT_EQ(FromUTF16(std::u16string{u'x', 0xD800, u'y'}), "x\xef\xbf\xbdy");
  EXPECT_EQ(FromUTF16(std::u16string{0xDC00, 0xD83D}), "\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(FromUTF16(std::u16string{u'a', 0, u'b'}), std::string("a\0b", 3));
}

TEST(UnicodeClassTest, FormatCharacters) {
  for (char32_t r : {U'\u00ad', U'\u200b', U'\u200e', U'\u202e', U'\u2066', U'\ufeff',
                     U'\U000e0001', U'\U000e007f', U'\U0001343f'}) {
    EXPECT_TRUE(IsFormatChar(r)) << static_cast<unsigned>(r);
  }
  for (char32_t r : {U'a', U' ', U'\u00ac', U'\u2028', U'\ufffd', U'\U000e0080'}) {
    EXPECT_FALSE(IsFormatChar(r)) << static_cast<unsigned>(r);
  }
}

}  // namespace
}  // namespace ovrix::core
