/*
 * Checks the short trial that decides whether a codec is fit for use. runProbe gets two lambdas,
 * one that encodes with or without a forced keyframe and one that gives the stored profile, so its
 * verdicts can be tested without a codec. probe is then run over a fakeCodec, to check the same
 * verdicts and the calls and picture a codec sees.
 */
#include "encode/probe.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "encode/convert.h"
#include "fake_codec.h"
#include "test_util.h"

namespace ovrix::encode {
namespace {

// A start code and the first two bytes of a NAL unit. The low five bits of the byte after the
// start code are the type: 0x65 gives 5, an IDR picture, and 0x41 gives 1, a picture that is no
// keyframe.
constexpr const char* kKeyframe = "00 00 00 01 65 88";
constexpr const char* kPicture = "00 00 00 01 41 9a";

TEST(RunProbeTest, Decisions) {
  struct Case {
    const char* name;
    std::string first;                // output of the plain encode
    // Without a value, runProbe reports the profile as 0.
    std::optional<std::uint8_t> idc;  // the stored profile
    std::string forced;               // output of the forced encode
    std::string want;                 // failure text; empty for success
  };
  const Case cases[] = {
      {"baseline, keyframe on request", kPicture, 66, kKeyframe, ""},
      {"first picture held back", "", 66, kKeyframe,
       "no output for a test frame: it buffers frames"},
      {"high profile", kPicture, 100, kKeyframe, "produced profile_idc 100, not baseline"},
      {"no SPS at all", kPicture, std::nullopt, kKeyframe, "produced profile_idc 0, not baseline"},
      {"request ignored", kPicture, 66, kPicture, "ignores a request for a keyframe"},
      {"request gives nothing", kPicture, 66, "", "ignores a request for a keyframe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<bool> flags;
    core::Status probed = runProbe(
        [&](bool keyframe) -> core::Result<core::Bytes> {
          flags.push_back(keyframe);
          return Hex(keyframe ? c.forced : c.first);
        },
        [&] { return c.idc; });
    if (c.want.empty()) {
      EXPECT_TRUE(probed);
      // A pass takes exactly two encodes, the plain one before the forced one.
      EXPECT_EQ(flags, (std::vector<bool>{false, true}));
    } else {
      ASSERT_FALSE(probed);
      EXPECT_EQ(probed.error().Message(), c.want);
    }
  }
}

TEST(RunProbeTest, EncodeFailuresKeepTheirCause) {
  const core::Error broken = core::Error::New("encode: broken");
  // The plain encode's failure comes back as it is, and nothing else is tried.
  int calls = 0;
  core::Status probed = runProbe(
      [&](bool) -> core::Result<core::Bytes> {
        ++calls;
        return core::Fail(broken);
      },
      [] { return std::optional<std::uint8_t>(66); });
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error(), broken);
  EXPECT_EQ(calls, 1);

  // The forced encode's failure is wrapped.
  probed = runProbe(
      [&](bool keyframe) -> core::Result<core::Bytes> {
        if (keyframe) return core::Fail(broken);
        return Hex(kPicture);
      },
      [] { return std::optional<std::uint8_t>(66); });
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error().Message(), "can't force a keyframe: encode: broken");
  // The prefix changes the message, but the cause stays in the chain, so Is still finds it.
  EXPECT_TRUE(core::Is(probed.error(), broken));
}

TEST(BlackPictureTest, LumaSixteenChromaOneTwentyEight) {
  for (const ChromaLayout layout : {ChromaLayout::kInterleaved, ChromaLayout::kPlanar}) {
    const core::Bytes picture =
        blackPicture({.width = 4, .height = 2, .fps = 30, .kbps = 100, .layout = layout});
    // A 4x2 picture has 8 luma bytes of 0x10 (16) and 4 chroma bytes of 0x80 (128). U and V are
    // equal, so both layouts give the same 12 bytes.
    EXPECT_EQ(Spaced(picture), "10 10 10 10 10 10 10 10 80 80 80 80");
  }
}

TEST(ProbeTest, FakeCodecs) {
  struct Case {
    const char* name;
    fakeScript script;
    std::string want;
  };
  const Case cases[] = {
      {"good", {}, ""},
      {"buffers one picture", {.holds = 1}, "no output for a test frame: it buffers frames"},
      {"main profile", {.profileIdc = 77}, "produced profile_idc 77, not baseline"},
      {"ignores keyframe requests", {.ignoresKeyframes = true}, "ignores a request for a keyframe"},
  };
  const encoderSettings settings{.width = 4, .height = 2, .fps = 30, .kbps = 100};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record and codec for each case keep the events of one case out of the next.
    auto record = std::make_shared<fakeRecord>();
    fakeCodec fake(c.script, record);
    core::Status probed = probe(fake, settings);
    if (c.want.empty()) {
      EXPECT_TRUE(probed);
      // The request must fall between the two encodes: made earlier, it would apply to the plain
      // one.
      EXPECT_EQ(record->events(), (std::vector<std::string>{"encode", "keyframe", "encode"}));
      EXPECT_EQ(record->picture(), blackPicture(settings));
    } else {
      ASSERT_FALSE(probed);
      EXPECT_EQ(probed.error().Message(), c.want);
    }
  }
}

}  // namespace
}  // namespace ovrix::encode
