/*
 * Feeds splitAvcC records written as hex text and compares the units it returns, turned back into
 * text, with the expected SPS and PPS bytes. A table covers well-formed and malformed records, and
 * a second test builds its record in code to reach a PPS count above 31. A malformed record must
 * give ErrMalformedAvcC as a whole, even when some of its entries could be read.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error.h"
#include "encode/nal.h"
#include "test_util.h"

namespace ovrix::encode {
namespace {

using ::testing::ElementsAreArray;

// version 1, profile 66, compatibility c0, level 1f, 4-byte lengths.
constexpr char kHead[] = "01 42 c0 1f ff ";

struct AvcCCase {
  std::string name;
  std::string record;
  std::vector<std::string> want;  // SPS then PPS, when the record is well formed
  bool malformed = false;
};

TEST(SplitAvcCTest, ReadsSPSThenPPSEntries) {
  const std::string h = kHead;
  // In the length 0 SPS case the remaining bytes, 01 00 01 68, still read as one valid PPS, so
  // only the rule against empty units rejects the record. In the last case the second SPS takes
  // its length from 01 00, which is 256 and runs past the end.
  const AvcCCase cases[] = {
      {"one SPS, one PPS", h + "e1 00 04 67 42 c0 1f 01 00 02 68 ce", {"67 42 c0 1f", "68 ce"}},
      {"no entries at all", h + "e0 00", {}},
      {"SPS count is the low five bits", h + "e2 00 02 67 42 00 01 67 00", {"67 42", "67"}},
      {"bytes after the last PPS are ignored",
       h + "e1 00 02 67 42 01 00 01 68 fd f8 f8 00",
       {"67 42", "68"}},
      {"two PPS", h + "e1 00 01 67 02 00 01 68 00 02 68 ee", {"67", "68", "68 ee"}},
      {"6 bytes", "01 42 c0 1f ff e0", {}, true},
      {"SPS list ends at the end (no PPS count)", h + "e1 00 02 67 42", {}, true},
      {"SPS length cut after one byte", h + "e1 00", {}, true},
      {"SPS of length 0", h + "e1 00 00 01 00 01 68", {}, true},
      {"SPS overruns the record", h + "e1 00 05 67 42 c0 1f", {}, true},
      {"PPS count with no PPS", h + "e1 00 01 67 01", {}, true},
      {"PPS of length 0", h + "e1 00 01 67 01 00 00", {}, true},
      {"PPS overruns the record", h + "e1 00 01 67 01 00 03 68 ce", {}, true},
      {"second SPS missing", h + "e2 00 01 67 01 00 01 68", {}, true},
  };
  for (const AvcCCase& c : cases) {
    SCOPED_TRACE(c.name);
    const core::Bytes record = Hex(c.record);
    const core::Result<NALUnits> units = splitAvcC(record);
    if (c.malformed) {
      ASSERT_FALSE(units.has_value());
      EXPECT_TRUE(core::Is(units.error(), ErrMalformedAvcC));
      EXPECT_EQ(units.error().Message(), "encode: malformed avcC sequence header");
      continue;
    }
    ASSERT_TRUE(units.has_value()) << units.error().Message();
    EXPECT_THAT(Spaced(*units), ElementsAreArray(c.want));
  }
}

TEST(SplitAvcCTest, PPSCountUsesAllEightBits) {
  // 33 PPS entries: a count masked to five bits would read only one.
  core::Bytes record = Hex(std::string(kHead) + "e1 00 01 67 21");
  // The units come back in record order, so the single SPS must stay ahead of the PPS entries
  // added below.
  std::vector<std::string> want = {"67"};
  for (std::uint8_t i = 0; i < 33; ++i) {
    record.insert(record.end(), {0x00, 0x02, 0x68, i});
    want.push_back(Spaced(core::Bytes{0x68, i}));
  }
  const core::Result<NALUnits> units = splitAvcC(record);
  ASSERT_TRUE(units.has_value()) << units.error().Message();
  EXPECT_THAT(Spaced(*units), ElementsAreArray(want));

  // Its length field still says 2, but only the byte 0x68 is left.
  record.pop_back();  // the last entry now overruns
  EXPECT_FALSE(splitAvcC(record).has_value());
}

}  // namespace
}  // namespace ovrix::encode
