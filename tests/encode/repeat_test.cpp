#include "encode/repeat.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "encode/nal.h"

namespace ovrix::encode {
namespace {

// Writes the fields of a NAL unit, most significant bit first.
class fields {
 public:
  fields& u(std::uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i)
      bits_.push_back(((v >> i) & 1u) != 0);
    return *this;
  }
  fields& ue(std::uint32_t v) {
    int length = 0;
    while (((v + 1) >> (length + 1)) != 0)
      ++length;
    u(0, length);
    return u(v + 1, length + 1);
  }
  // The NAL unit: header, the fields, the stop bit, zeros to the byte's end
  // (no field here makes an emulation prevention byte necessary).
  core::Bytes nal(std::uint8_t header) const {
    std::vector<bool> all = bits_;
    all.push_back(true);
    while (all.size() % 8 != 0)
      all.push_back(false);
    core::Bytes out{header};
    for (std::size_t i = 0; i < all.size(); i += 8) {
      std::uint8_t b = 0;
      for (std::size_t j = 0; j < 8; ++j)
        b = static_cast<std::uint8_t>((b << 1) | (all[i + j] ? 1 : 0));
      out.push_back(b);
    }
    return out;
  }

 private:
  std::vector<bool> bits_;
};

constexpr int kFrameNumBits = 4;
constexpr int kPocBits = 6;

// A baseline SPS of 8x4 macroblocks, with picture order count type pocType.
core::Bytes sps(std::uint32_t pocType) {
  fields f;
  f.u(66, 8).u(0xC0, 8).u(31, 8).ue(0).ue(kFrameNumBits - 4).ue(pocType);
  if (pocType == 0) f.ue(kPocBits - 4);
  f.ue(1).u(0, 1).ue(7).ue(3).u(1, 1).u(1, 1).u(0, 1).u(0, 1);
  return f.nal(0x67);
}

core::Bytes pps(bool cabac) {
  fields f;
  f.ue(0).ue(0).u(cabac ? 1 : 0, 1).u(0, 1).ue(0).ue(0).ue(0).u(0, 1).u(0, 2);
  f.ue(0).ue(0).ue(0).u(1, 1).u(0, 1).u(0, 1);
  return f.nal(0x68);
}

// A slice header up to its picture order count, and a few more bits.
core::Bytes slice(bool idr, std::uint32_t frameNum, std::uint32_t poc, std::uint32_t ppsId = 0) {
  fields f;
  f.ue(0).ue(idr ? 7 : 5).ue(ppsId).u(frameNum, kFrameNumBits);
  if (idr) f.ue(0);
  f.u(poc, kPocBits).u(0b1011, 4);
  return f.nal(idr ? 0x65 : 0x61);
}

core::Bytes unit(const std::vector<core::Bytes>& nals) {
  core::Bytes out;
  for (const core::Bytes& n : nals) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

// The one NAL unit of an access unit.
core::Bytes only(const core::Bytes& au) {
  core::Result<NALUnits> nals = splitNALs(au);
  if (!nals || nals->size() != 1) return {};
  return core::Bytes(nals->front().begin(), nals->front().end());
}

TEST(RepeaterTest, RepeatsOnlyStreamsItCanRead) {
  struct streamCase {
    std::string name;
    core::Bytes sps;
    core::Bytes pps;
    bool repeats;
  };
  const std::vector<streamCase> cases = {
      {"baseline, CAVLC, order count type 0", sps(0), pps(false), true},
      {"order count type 2", sps(2), pps(false), false},
      {"CABAC", sps(0), pps(true), false},
  };
  for (const streamCase& c : cases) {
    repeater r;
    core::Bytes parameters = unit({c.sps, c.pps});
    ASSERT_TRUE(r.pass(parameters)) << c.name;
    EXPECT_FALSE(r.repeat()) << c.name << ": no picture yet";
    core::Bytes keyframe = unit({c.sps, c.pps, slice(true, 0, 0)});
    const core::Bytes sent = keyframe;
    ASSERT_TRUE(r.pass(keyframe)) << c.name;
    EXPECT_EQ(keyframe, sent) << c.name << ": a keyframe is sent as it is";
    EXPECT_EQ(r.repeat().has_value(), c.repeats) << c.name;
  }
}

TEST(RepeaterTest, PicturesAfterRepeatsComeLaterInOrder) {
  repeater r;
  core::Bytes first = unit({sps(0), pps(false), slice(true, 0, 0)});
  ASSERT_TRUE(r.pass(first));
  core::Bytes p = unit({slice(false, 1, 2)});
  ASSERT_TRUE(r.pass(p));

  // Two repeats of frame 1: not for reference, frame_num 2, counts 4 and 6.
  for (const std::uint32_t poc : {4u, 6u}) {
    std::optional<core::Bytes> again = r.repeat();
    ASSERT_TRUE(again);
    const core::Bytes nal = only(*again);
    ASSERT_FALSE(nal.empty());
    EXPECT_EQ(nal[0], 0x01) << "nal_ref_idc 0, a slice";
    // first_mb 0, slice_type 5, pps 0, frame_num 2 (4 bits), the count (6).
    fields head;
    head.ue(0).ue(5).ue(0).u(2, kFrameNumBits).u(poc, kPocBits);
    const core::Bytes want = head.nal(0x01);
    ASSERT_GE(nal.size(), 4u);
    // Those 17 bits: two bytes and the top bit of the third.
    EXPECT_EQ(nal[1], want[1]) << "count " << poc;
    EXPECT_EQ(nal[2], want[2]) << "count " << poc;
    EXPECT_EQ(nal[3] & 0x80, want[3] & 0x80) << "count " << poc;
  }

  // The encoder's next picture (its count 4) goes after them: 8.
  core::Bytes next = unit({slice(false, 2, 4)});
  ASSERT_TRUE(r.pass(next));
  EXPECT_EQ(next, unit({slice(false, 2, 8)}));

  // An IDR picture starts the counts again and is left as it is.
  core::Bytes idr = unit({slice(true, 0, 0)});
  const core::Bytes sent = idr;
  ASSERT_TRUE(r.pass(idr));
  EXPECT_EQ(idr, sent);
  core::Bytes after = unit({slice(false, 1, 2)});
  ASSERT_TRUE(r.pass(after));
  EXPECT_EQ(after, unit({slice(false, 1, 2)}));
}

TEST(RepeaterTest, RepeatsStopAfterTheMostInARowUntilAPicturePasses) {
  repeater r;
  core::Bytes first = unit({sps(0), pps(false), slice(true, 0, 0)});
  ASSERT_TRUE(r.pass(first));
  for (int i = 0; i < repeater::kMaxRepeats; ++i)
    ASSERT_TRUE(r.repeat()) << i;
  EXPECT_FALSE(r.repeat());
  core::Bytes p = unit({slice(false, 1, 2)});
  ASSERT_TRUE(r.pass(p));
  EXPECT_TRUE(r.repeat());
}

TEST(RepeaterTest, AnUnreadableSliceAfterRepeatsFails) {
  repeater r;
  core::Bytes first = unit({sps(0), pps(false), slice(true, 0, 0)});
  ASSERT_TRUE(r.pass(first));
  // Before any repeat such a slice is passed on and stops the repeats.
  core::Bytes stranger = unit({slice(false, 1, 2, 3)});
  EXPECT_TRUE(r.pass(stranger));
  EXPECT_FALSE(r.repeat());
  core::Bytes p = unit({slice(false, 1, 2)});
  ASSERT_TRUE(r.pass(p));
  ASSERT_TRUE(r.repeat());
  // After one, its order count cannot be moved: sending it would be wrong.
  EXPECT_FALSE(r.pass(stranger));
  core::Bytes garbage = {1, 2, 3};
  EXPECT_FALSE(r.pass(garbage));
}

}  // namespace
}  // namespace ovrix::encode
