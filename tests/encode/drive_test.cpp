/*
 * Pins down how collected access units become one output and in what order requests reach a codec.
 * The take cases go from hex text to bytes and back, while the encodeOnWorker cases drive a
 * fakeCodec and read its fakeRecord. The failure tests build their own fake, because a script is
 * fixed once the codec has it.
 */
#include "encode/drive.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_codec.h"
#include "test_util.h"

namespace ovrix::encode {
namespace {

constexpr const char* kKey1 = "00 00 00 01 67 42 c0 1e 00 00 00 01 68 ce 00 00 00 01 65 01";
constexpr const char* kKey2 = "00 00 00 01 65 02";
constexpr const char* kP1 = "00 00 00 01 41 11";
constexpr const char* kP2 = "00 00 00 01 41 12";

std::string join(std::vector<std::string> parts) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty() && !part.empty()) out += ' ';
    out += part;
  }
  return out;
}

TEST(TakeTest, StartsAtTheLatestKeyframeFromTheSecondUnitOn) {
  struct Case {
    const char* name;
    std::vector<std::string> ready;
    std::string want;
  };
  // No keyframe and a keyframe at index 0 give the same answer, everything. With keyframes at 0
  // and 2 of four units, the first two units are dropped.
  const Case cases[] = {
      {"nothing collected", {}, ""},
      {"one unit", {kP1}, kP1},
      {"no keyframe keeps all", {kP1, kP2}, join({kP1, kP2})},
      {"keyframe first keeps all", {kKey1, kP1, kP2}, join({kKey1, kP1, kP2})},
      {"keyframe in the middle", {kP1, kKey1, kP2}, join({kKey1, kP2})},
      {"keyframe last", {kP1, kP2, kKey2}, kKey2},
      {"the later of two keyframes", {kKey1, kP1, kKey2, kP2}, join({kKey2, kP2})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<core::Bytes> ready;
    for (const std::string& unit : c.ready)
      ready.push_back(Hex(unit));
    EXPECT_EQ(Spaced(take(ready)), c.want);
    // Units ahead of the keyframe must leave the list too, or they would come out with a later
    // call.
    EXPECT_TRUE(ready.empty());
  }
}

// encodeOnWorker on a fake codec: which requests reach it, and what it hands out.
class EncodeOnWorkerTest : public ::testing::Test {
 protected:
  core::Result<core::Bytes> encodeOne(bool keyframe, int kbps) {
    return encodeOnWorker(fake_, ready_, picture_, keyframe, kbps, kOutputWait);
  }

  // Declared before fake_, since members are initialised in this order and fake_ takes copies of
  // the script and the pointer.
  std::shared_ptr<fakeRecord> record_ = std::make_shared<fakeRecord>();
  fakeScript script_;
  fakeCodec fake_{script_, record_};
  std::vector<core::Bytes> ready_;
  core::Bytes picture_ = core::Bytes(6, 0);
};

TEST_F(EncodeOnWorkerTest, AppliesOnlyTheRequestsMade) {
  ASSERT_TRUE(encodeOne(false, 0));
  ASSERT_TRUE(encodeOne(false, -5));
  ASSERT_TRUE(encodeOne(true, 800));
  // Zero and -5 leave no bitrate event. The third call shows the order: both requests go in before
  // the picture they apply to.
  EXPECT_EQ(record_->events(),
            (std::vector<std::string>{"encode", "encode", "bitrate 800", "keyframe", "encode"}));
}

TEST_F(EncodeOnWorkerTest, ForcedPictureIsAKeyframeWithParameterSets) {
  // Uses up the keyframe the fake makes for its first picture. The next two slices end in 02 and
  // 03, their encode call numbers.
  ASSERT_TRUE(encodeOne(false, 0));
  core::Result<core::Bytes> plain = encodeOne(false, 0);
  ASSERT_TRUE(plain);
  EXPECT_EQ(Spaced(*plain), "00 00 00 01 41 9a 02");
  core::Result<core::Bytes> forced = encodeOne(true, 0);
  ASSERT_TRUE(forced);
  EXPECT_EQ(Spaced(*forced),
            "00 00 00 01 67 42 c0 1e da 00 00 00 01 68 ce 3c 80 00 00 00 01 65 88 84 03");
}

TEST(EncodeOnWorkerFailureTest, RefusedKeyframeFailsTheCallBeforeEncoding) {
  auto record = std::make_shared<fakeRecord>();
  const core::Error refused = core::Error::New("refused");
  fakeCodec fake(fakeScript{.keyframeFailure = refused}, record);
  std::vector<core::Bytes> ready;
  const core::Bytes picture(6, 0);
  core::Result<core::Bytes> out = encodeOnWorker(fake, ready, picture, true, 0, kOutputWait);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), refused);
  // The fake logs an encode call before it can fail, so zero means it was not called.
  EXPECT_EQ(record->count("encode"), 0);
}

TEST(EncodeOnWorkerFailureTest, FailedEncodeKeepsWhatWasCollected) {
  auto record = std::make_shared<fakeRecord>();
  const core::Error broken = core::Error::New("broken");
  fakeCodec fake(fakeScript{.encodeFailure = broken}, record);
  std::vector<core::Bytes> ready = {Hex(kP1)};
  const core::Bytes picture(6, 0);
  core::Result<core::Bytes> out = encodeOnWorker(fake, ready, picture, false, 0, kOutputWait);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), broken);
  EXPECT_EQ(ready.size(), 1u);
}

}  // namespace
}  // namespace ovrix::encode
