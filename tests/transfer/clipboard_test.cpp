// The clipboard's text rules: the size limit and its sentence, UTF-8 both
// ways, and line ends.
#include "transfer/clipboard.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/encoding.h"

namespace ovrix::transfer {
namespace {

// The sentence shows MiB with one decimal, while the error carries the exact byte count. 104858 is
// a tenth of 1048576 rounded up, so ten MiB plus that reads 10.1.
TEST(LimitErrorTest, Sentence) {
  struct Case {
    std::int64_t size;
    const char* shown;
  };
  const Case cases[] = {
      {kClipboardCutSize, "1.0 MiB"},
      {1572864, "1.5 MiB"},
      {2097152, "2.0 MiB"},
      {10 * 1048576 + 104858, "10.1 MiB"},
      {kClipboardShownCap, "1024.0 MiB"},
  };
  for (const Case& c : cases) {
    const core::Error err = LimitError(c.size);
    EXPECT_EQ(err.Message(),
              std::string("The text is ") + c.shown + ", over the 1 MiB limit, so it was not sent.")
        << c.size;
    EXPECT_EQ(LimitSize(err), c.size);
    // Found through wrapping, as callers forward it.
    EXPECT_EQ(LimitSize(core::Errorf("Text copied on the PC: {}", err)), c.size);
  }
}

// The size is not read out of the message: an error whose whole text is a number yields none.
TEST(LimitErrorTest, OtherErrorsHaveNoSize) {
  EXPECT_EQ(LimitSize(core::Error::New("1048577")), std::nullopt);
  EXPECT_EQ(LimitSize(ErrTextNotUTF8), std::nullopt);
  EXPECT_EQ(LimitSize(core::Errorf("clipboard: {}", ErrBytesNotUTF8)), std::nullopt);
}

TEST(ClipboardCodingTest, LimitAndUTF8BothWays) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::int64_t> limit;  // a LimitError of this size
    bool invalid;                       // the not-UTF-8 error
  };
  // The limit is 1048576 bytes and itself still allowed. The cut sequence has two of a three-byte
  // character's bytes, and ed a0 80 would encode the surrogate U+D800, which UTF-8 forbids. The
  // last row breaks both rules and expects the size error, so the length is judged before the
  // encoding.
  const std::vector<Case> cases = {
      {"empty", "", std::nullopt, false},
      {"non-ASCII", "caf\xc3\xa9 \xf0\x9f\x98\x80 \xe4\xb8\xad", std::nullopt, false},
      {"exactly the limit", std::string(kClipboardLimit, 'a'), std::nullopt, false},
      {"one over", std::string(kClipboardLimit + 1, 'a'), 1048577, false},
      {"stray byte", "ab\xff", std::nullopt, true},
      {"cut sequence", "a\xe4\xb8", std::nullopt, true},
      {"surrogate", "\xed\xa0\x80", std::nullopt, true},
      {"over and invalid", std::string(kClipboardLimit + 5, '\xff'), 1048581, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto encoded = EncodeClipboard(c.text);
    const auto decoded = DecodeClipboard(core::AsBytes(c.text));
    if (!c.limit && !c.invalid) {
      ASSERT_TRUE(encoded) << encoded.error().Message();
      ASSERT_TRUE(decoded) << decoded.error().Message();
      EXPECT_EQ(*encoded, c.text);
      EXPECT_EQ(*decoded, c.text);
      continue;
    }
    ASSERT_FALSE(encoded);
    ASSERT_FALSE(decoded);
    // For invalid text c.limit is empty, so this also checks that the UTF-8 errors carry no size.
    EXPECT_EQ(LimitSize(encoded.error()), c.limit);
    EXPECT_EQ(LimitSize(decoded.error()), c.limit);
    // Each direction has its own error, and only the sending one says that the text was not sent.
    if (c.invalid) {
      EXPECT_TRUE(core::Is(encoded.error(), ErrTextNotUTF8));
      EXPECT_EQ(encoded.error().Message(), "the text is not valid UTF-8, so it was not sent");
      EXPECT_TRUE(core::Is(decoded.error(), ErrBytesNotUTF8));
      EXPECT_EQ(decoded.error().Message(), "the text is not valid UTF-8");
    }
  }
}

// Only an LF without a CR before it gains one. Existing CR LF pairs are not doubled, and a lone CR
// stays as it is, even in front of a pair.
TEST(ToWindowsNewlinesTest, EveryLineEndBecomesCRLF) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {"a\nb", "a\r\nb"},
      {"a\r\nb", "a\r\nb"},
      {"a\rb", "a\rb"},
      {"a\n\nb\r\n", "a\r\n\r\nb\r\n"},
      {"a\r\r\nb", "a\r\r\nb"},
      {"\r\n\n\r", "\r\n\r\n\r"},
      {"a\n\r\nb\rc", "a\r\n\r\nb\rc"},
  };
  for (const Case& c : cases) {
    // Prints the input with its control characters escaped, so a failing row can be told from the
    // others.
    EXPECT_EQ(ToWindowsNewlines(c.in), c.out) << testing::PrintToString(std::string(c.in));
  }
}

TEST(FromUTF16Test, Table) {
  struct Case {
    const char* name;
    std::u16string units;
    // Tells FromUTF16 that the units may be incomplete. It matters only if no 0 is found: a 0
    // proves that the text ended within them.
    bool cut;
    std::string text;                   // when it succeeds
    std::optional<std::int64_t> limit;  // a LimitError of this size
  };
  std::u16string big(kClipboardLimit + 1, u'x');
  std::u16string bigCRLF;  // 1.5 MiB of units, 1 MiB of text once CR LF is LF
  std::string bigLF;
  // Each of the 524288 rounds adds three units but only two bytes of result: 1572864 units become
  // exactly 1048576 bytes. The row passes only if the limit is applied after CR LF has become LF.
  for (std::size_t i = 0; i < kClipboardLimit / 2; ++i) {
    bigCRLF += u"a\r\n";
    bigLF += "a\n";
  }
  // Strings with a 0 inside are given their length, since the constructor would otherwise stop at
  // it. A surrogate without its partner becomes U+FFFD, the bytes ef bf bd, and does not fail the
  // conversion.
  const std::vector<Case> cases = {
      {"stops at the first 0", std::u16string(u"ab\0cd", 5), false, "ab", std::nullopt},
      {"0 first", std::u16string(u"\0ab", 3), false, "", std::nullopt},
      {"no 0, not cut", u"a\r\nb", false, "a\nb", std::nullopt},
      {"no 0, cut", u"abc", true, "", kClipboardCutSize},
      {"a 0, cut", std::u16string(u"ab\0c", 4), true, "ab", std::nullopt},
      {"lone CR stays", std::u16string(u"a\rb\r\n\0", 6), false, "a\rb\n", std::nullopt},
      {"pair", u"\U0001F600", false, "\xf0\x9f\x98\x80", std::nullopt},
      {"lone high surrogate", std::u16string{u'a', char16_t{0xD83D}, u'b'}, false,
       "a\xef\xbf\xbd"
       "b",
       std::nullopt},
      {"lone low surrogate at the end", std::u16string{char16_t{0xDE00}}, false, "\xef\xbf\xbd",
       std::nullopt},
      {"over the limit", big, false, "", 1048577},
      {"at the limit after CR LF", bigCRLF, false, bigLF, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = FromUTF16(c.units, c.cut);
    if (c.limit) {
      ASSERT_FALSE(text);
      EXPECT_EQ(LimitSize(text.error()), c.limit);
      continue;
    }
    ASSERT_TRUE(text) << text.error().Message();
    EXPECT_EQ(*text, c.text);
  }
}

}  // namespace
}  // namespace ovrix::transfer
