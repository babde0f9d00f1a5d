/*
 * Checks how encoder output is cut into NAL units and how those units are classified. Hex turns
 * spaced text into bytes and Spaced turns units back into text, so the tables read as byte dumps.
 * splitNALs first tries the data as length-prefixed records and falls back to Annex B start codes;
 * the two underlying splitters are also tested alone. The last tests cover nalType and isKeyframe,
 * which callers use on the same data.
 */
#include "encode/nal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "test_util.h"

namespace ovrix::encode {
namespace {

using ::testing::ElementsAreArray;

// An empty want with unknown left false means a successful split into no units, which is different
// from failing. When unknown is true, want isn't looked at.
struct SplitCase {
  std::string name;
  std::string input;
  std::vector<std::string> want;  // the NAL units, when it splits
  bool unknown = false;           // fails with ErrUnknownLayout
};

TEST(SplitNALsTest, ReadsLengthPrefixedFirstThenAnnexB) {
  // Length prefixes win only if they account for every byte. 00 00 00 01 41 00 00 00 03 00 00 01
  // reads as a record of 1 byte and one of 3, using all 12 bytes, whereas start codes would give
  // the single unit 41 00 00 00 03. In 00 00 00 01 65 88 84 the record of length 1 leaves two
  // bytes over, too few for another, so the same four bytes are taken as a start code.
  const SplitCase cases[] = {
      {"empty input", "", {}},
      // Annex B.
      {"4- and 3-byte start codes",
       "00 00 00 01 67 42 c0 1f 00 00 00 01 68 ce 3c 80 00 00 01 65 88 84",
       {"67 42 c0 1f", "68 ce 3c 80", "65 88 84"}},
      {"3-byte start codes only", "00 00 01 41 9a 00 00 01 41 9b", {"41 9a", "41 9b"}},
      {"trailing zero padding is trimmed", "00 00 00 01 65 88 00 00", {"65 88"}},
      {"leading zero bytes", "00 00 00 00 00 00 01 41 9a", {"41 9a"}},
      {"empty units are dropped", "00 00 01 00 00 01 65 88 00 00 00 01", {"65 88"}},
      {"a start code alone", "00 00 01", {}},
      {"zeros inside a unit stay", "00 00 01 65 00 00 03 00 88", {"65 00 00 03 00 88"}},
      {"non-zero byte before the first start code", "09 00 00 00 01 65 88", {}, true},
      {"no start code at all", "41 9a 00 02", {}, true},
      {"only zero bytes", "00 00 00 00", {}, true},
      // Length-prefixed.
      {"length-prefixed", "00 00 00 02 67 42 00 00 00 01 68", {"67 42", "68"}},
      {"length-prefixed unit holding a start code",
       "00 00 00 05 65 00 00 01 88",
       {"65 00 00 01 88"}},
      {"complete length-prefixed wins over Annex B",
       "00 00 00 01 41 00 00 00 03 00 00 01",
       {"41", "00 00 01"}},
      // Not length-prefixed after all.
      {"last record cut short, then Annex B", "00 00 00 01 65 88 84", {"65 88 84"}},
      {"record length overruns, no start code", "00 00 00 05 65 88 84", {}, true},
      {"record of length 0", "00 00 00 00 00 00 00 01 65", {"65"}},
      {"payload with forbidden_zero_bit set", "00 00 00 02 e5 00 00 00 00 01 65", {}, true},
      {"fewer than 5 bytes left for a record", "00 00 00 01 65 00 00 01", {"65"}},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Needs a name of its own, because the units point into it and are read further down.
    const core::Bytes input = Hex(c.input);
    const core::Result<NALUnits> units = splitNALs(input);
    if (c.unknown) {
      ASSERT_FALSE(units.has_value());
      EXPECT_TRUE(core::Is(units.error(), ErrUnknownLayout));
      continue;
    }
    ASSERT_TRUE(units.has_value()) << units.error().Message();
    EXPECT_THAT(Spaced(*units), ElementsAreArray(c.want));
  }
}

TEST(SplitNALsTest, UnitsAreViewsIntoTheInput) {
  for (const char* text :
       {"00 00 00 01 67 42 00 00 01 68 ce", "00 00 00 02 67 42 00 00 00 01 68"}) {
    SCOPED_TRACE(text);
    const core::Bytes input = Hex(text);
    const core::Result<NALUnits> units = splitNALs(input);
    ASSERT_TRUE(units.has_value());
    ASSERT_EQ(units->size(), 2u);
    // In both texts the first unit starts after four bytes, a start code in one and a length in
    // the other. Equal addresses prove that nothing was copied, so the input has to outlive the
    // units.
    EXPECT_EQ((*units)[0].data(), input.data() + 4);
    EXPECT_EQ((*units)[1].data() + (*units)[1].size(), input.data() + input.size());
  }
}

TEST(SplitNALsTest, ErrorText) {
  // The input is a temporary that is gone after this line. That is fine here, as only the error is
  // read.
  const core::Result<NALUnits> units = splitNALs(Hex("ff"));
  ASSERT_FALSE(units.has_value());
  EXPECT_EQ(units.error().Message(), "encode: output is neither Annex B nor length-prefixed");
}

// One bad record discards the good ones before it: the valid 09 record is lost in each row where a
// later record fails. A record takes at least five bytes, four of length and one of payload. The
// length ff ff ff ff is 4294967295, so comparing it with the bytes left must not wrap around.
TEST(SplitLengthPrefixedTest, RejectsTheWholeInputOnAnyBadRecord) {
  const struct {
    std::string input;
    std::optional<std::vector<std::string>> want;
  } cases[] = {
      {"00 00 00 01 09 00 00 00 03 65 88 84", std::vector<std::string>{"09", "65 88 84"}},
      {"00 00 00 01 09 00 00 00 03 65 88", std::nullopt},        // last record overruns
      {"00 00 00 01 09 00 00 00 03 65 88 84 00", std::nullopt},  // a byte left over
      {"00 00 00 01 09 00 00 00 00", std::nullopt},              // fewer than 5 bytes
      {"00 00 00 01 09 00 00 00 00 65", std::nullopt},           // length 0
      {"00 00 00 01 89", std::nullopt},                          // forbidden_zero_bit
      {"ff ff ff ff 65", std::nullopt},                          // length past any input
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const core::Bytes input = Hex(c.input);
    const std::optional<NALUnits> units = splitLengthPrefixed(input);
    ASSERT_EQ(units.has_value(), c.want.has_value());
    if (units) {
      EXPECT_THAT(Spaced(*units), ElementsAreArray(*c.want));
    }
  }
}

TEST(SplitAnnexBTest, DoesNotTryLengthPrefixes) {
  // Splits as one record of length 1 when length prefixes are tried first.
  const core::Bytes input = Hex("00 00 00 01 65");
  EXPECT_THAT(Spaced(splitAnnexB(input).value()), ElementsAreArray({"65"}));
  // splitNALs would accept this as one record of two bytes. Here there is no start code to find,
  // so the layout is unknown.
  const core::Bytes lengths = Hex("00 00 00 02 65 88");
  EXPECT_TRUE(core::Is(splitAnnexB(lengths).error(), ErrUnknownLayout));
}

TEST(NALTypeTest, IsTheLowFiveBitsOfTheHeader) {
  // 0x67 and 0x27 differ only in the bits above the low five, so both give 7, the SPS type. An
  // empty unit has no header to read and gives 0.
  const struct {
    core::Bytes nal;
    std::uint8_t want;
  } cases[] = {
      {{}, 0},           {{0x67, 0x42}, kNALSPS}, {{0x27}, kNALSPS},   {{0x68}, kNALPPS},
      {{0x65}, kNALIDR}, {{0x25}, kNALIDR},       {{0x41}, kNALSlice}, {{0x09}, kNALAUD},
      {{0x1f}, 31},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nalType(c.nal), c.want) << Spaced(c.nal);
  }
}

// Parameter sets alone don't make a keyframe; an IDR slice must be present. It may come after
// other units, even after an ordinary slice, so looking at the first unit isn't enough. Data in
// neither layout gives false, not an error.
TEST(IsKeyframeTest, TrueOnlyForSplittableDataWithAnIDRSlice) {
  const struct {
    std::string input;
    bool want;
  } cases[] = {
      {"", false},
      {"00 00 00 01 67 42 00 00 00 01 68 ce 00 00 01 65 88", true},
      {"00 00 01 25 88", true},  // nal_ref_idc 1
      {"00 00 00 01 41 9a", false},
      {"00 00 00 01 67 42 00 00 00 01 68 ce", false},
      {"00 00 00 01 09 f0 00 00 00 01 06 05 00 00 00 01 41 9a 00 00 01 65 88", true},
      {"00 00 00 02 65 88", true},  // length-prefixed
      {"00 00 00 02 41 88", false},
      {"65 88 84", false},           // neither layout
      {"01 00 00 01 65 88", false},  // a byte before the start code
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isKeyframe(Hex(c.input)), c.want) << c.input;
  }
}

}  // namespace
}  // namespace ovrix::encode
