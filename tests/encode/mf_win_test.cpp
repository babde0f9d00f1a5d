/*
 * Runs openEncoder over the candidates from mediaFoundationSetup, with scripted doubles standing
 * in for COM, Media Foundation and the encoders. The fixture owns those doubles. A test adds
 * hardware and software encoders to the shared fake state, opens an encoder, feeds it pictures,
 * closes it, and then compares what was handed out with what came back. A second shared object,
 * the hung set, carries the names of stuck steps from one open to the next. The last test passes
 * no fake system, so it runs against the Media Foundation of the machine itself.
 */
#include "encode/mf_win.h"

#include <gtest/gtest.h>
#include <objbase.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "encode/encoder.h"
#include "encode/nal.h"
#include "fake_codec.h"
#include "mf_doubles_win.h"

namespace ovrix::encode {
namespace {

// Limits no test here reaches unless it means to.
constexpr encoderLimits kRoomy{.call = std::chrono::seconds(10),
                               .close = std::chrono::seconds(10),
                               .step = std::chrono::seconds(10)};

// The sources argument is a bit mask. With a single bit set, the other kind of encoder is left
// out, so it can't step in and hide a failure.
constexpr int kBoth = kMfHardware | kMfSoftware;

// Waits (bounded) until done holds; a broken test fails instead of hanging.
bool eventually(const std::function<bool()>& done) {
  // The condition is tested before the deadline, so one that already holds returns true without
  // sleeping. The steady clock keeps the bound right even if the system time is changed during the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + kComHangBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The fake state and the activations hold plain pointers into the two vectors of doubles, so an
// encoder must be closed before its doubles are destroyed. Activations are declared last and so
// destroyed first, before the transforms they point to.
class MfSetupTest : public ::testing::Test {
 protected:
  // The returned reference stays valid when more doubles are added: the vector may move its
  // unique_ptrs, but not the objects they own.
  fakeTransform& transform(transformScript script) {
    transforms_.push_back(std::make_unique<fakeTransform>(std::move(script)));
    return *transforms_.back();
  }

  // A hardware encoder in the enumeration, after those added before.
  fakeActivate& hardware(activateScript script, transformScript transformed = {}) {
    // The transform has to exist first, because the activation object is built with its address.
    fakeTransform& t = transform(std::move(transformed));
    activations_.push_back(std::make_unique<fakeActivate>(std::move(script), &t));
    mf_->hardware.push_back(activations_.back().get());
    return *activations_.back();
  }

  // There is one software slot, so a second call replaces the first. A test that never calls this
  // has no software encoder, and creating it then fails with HRESULT 0x80040154.
  void software(transformScript script) { mf_->software = &transform(std::move(script)); }

  // Each open gets the fixture's current hung set and fake state, so two opens in one test behave
  // like two encoders in one process: what hung in the first is known to the second.
  core::Result<std::unique_ptr<Encoder>> open(int sources, std::vector<candidate> after = {},
                                              encoderLimits limits = kRoomy) {
    return openEncoder({.width = 64, .height = 48, .fps = 30, .kbps = 2500},
                       mediaFoundationSetup(sources, std::move(after), fakeMfSystem(mf_)), limits,
                       hung_);
  }

  // Sends the same grey picture each time, marked as changed. A row is 64 * 4 = 256 bytes, and 48
  // rows make the 12288 bytes of the buffer.
  core::Result<core::Bytes> encodeOne(Encoder& encoder) {
    return encoder.Encode(
        capture::Frame{.BGRA = bgra_, .W = 64, .H = 48, .Stride = 64 * 4, .Changed = true});
  }

  // Every reference the doubles handed out came back, every activated object
  // was shut down, and COM and Media Foundation were stopped as often as
  // started.
  void expectAllReleased() {
    // Must run after Close and before the vectors are cleared. Callers still hold the closed
    // Encoder object at this point, so the references have to be given back by Close itself, not
    // by the destructor.
    for (const auto& t : transforms_)
      EXPECT_EQ(t->refs(), 0);
    for (const auto& a : activations_) {
      EXPECT_EQ(a->refs(), 0);
      // The two counts are compared with each other, not with a fixed number, because a candidate
      // that was skipped or never reached has zero of both.
      EXPECT_EQ(a->shutdowns(), a->activations());
    }
    EXPECT_EQ(mf_->coInits.load(), mf_->coUninits.load());
    EXPECT_EQ(mf_->startups.load(), mf_->shutdowns.load());
  }

  std::shared_ptr<fakeMfState> mf_ = std::make_shared<fakeMfState>();
  std::shared_ptr<hungSet> hung_ = std::make_shared<hungSet>();
  std::shared_ptr<fakeRecord> record_ = std::make_shared<fakeRecord>();
  std::vector<std::unique_ptr<fakeTransform>> transforms_;
  std::vector<std::unique_ptr<fakeActivate>> activations_;
  core::Bytes bgra_ = core::Bytes(64 * 48 * 4, 0x40);
};

TEST_F(MfSetupTest, ChoosesTheFirstEncoderThatWorks) {
  // E_FAIL is the 0x80004005 that appears in the expected messages below.
  const HRESULT kFail = E_FAIL;
  struct Hardware {
    std::wstring name;
    transformScript script;
    bool activationFails = false;
  };
  // The defaults describe a system where COM and Media Foundation start, both sources are allowed,
  // nothing hung before and no candidate follows. A row names only what differs. An unset software
  // script means that the system has no software encoder.
  struct Case {
    const char* what;
    std::vector<Hardware> hardware;
    std::optional<transformScript> software;
    int sources = kBoth;
    HRESULT coInit = S_OK;
    HRESULT startup = S_OK;
    bool after = false;
    std::vector<std::string> hungBefore;  // steps that hung in an earlier setup
    std::string wantName;                 // empty: setup fails
    std::string wantFailure;              // the whole text of the failure
  };
  // Candidates are tried in order: hardware as enumerated, then software, then those passed in
  // after them. A failed setup reports one line per candidate tried, as in "every transform
  // fails", where A, B and the software encoder give three lines. Two rows differ only in the
  // refused profiles: refusing 66 alone still leaves A usable through constrained baseline, while
  // refusing 66 and 256 leaves A nothing to offer, so B is chosen.
  const Case cases[] = {
      {.what = "the first hardware encoder refuses baseline",
       .hardware = {{L"A", {.refusedProfiles = {66, 256}}}, {L"B", {}}},
       .software = transformScript{},
       .wantName = "B (hardware)"},
      {.what = "constrained baseline when plain baseline is refused",
       .hardware = {{L"A", {.refusedProfiles = {66}}}},
       .wantName = "A (hardware)"},
      {.what = "an asynchronous hardware encoder",
       .hardware = {{L"A", {.async = true}}},
       .wantName = "A (hardware)"},
      {.what = "a hardware encoder that provides its samples",
       .hardware = {{L"A", {.providesSamples = true}}},
       .wantName = "A (hardware)"},
      {.what = "a hardware encoder failing at set-up, then software",
       .hardware = {{L"A", {.failAt = "SetInputType"}}},
       .software = transformScript{},
       .wantName = "Microsoft H.264 Encoder (software)"},
      {.what = "no hardware encoder at all",
       .software = transformScript{},
       .wantName = "Microsoft H.264 Encoder (software)"},
      {.what = "a hardware encoder that buffers",
       .hardware = {{L"A", {.buffers = true}}},
       .sources = kMfHardware,
       .wantFailure =
           "encode: no usable encoder: A: no output for a test frame: it buffers frames"},
      {.what = "an asynchronous hardware encoder that buffers, then software",
       .hardware = {{L"A", {.async = true, .buffers = true}}},
       .software = transformScript{},
       .wantName = "Microsoft H.264 Encoder (software)"},
      {.what = "an asynchronous encoder reporting an error",
       .hardware = {{L"A", {.async = true, .reportsError = true}}},
       .sources = kMfHardware,
       .wantFailure = "encode: no usable encoder: A: encode: encoder reported an error"},
      {.what = "main profile",
       .hardware = {{L"A", {.profileIdc = 100}}},
       .sources = kMfHardware,
       .wantFailure = "encode: no usable encoder: A: produced profile_idc 100, not baseline"},
      {.what = "keyframe requests refused",
       .hardware = {{L"A", {.failAt = "ForceKeyFrame"}}},
       .sources = kMfHardware,
       .wantFailure = "encode: no usable encoder: A: can't force a keyframe: encode: "
                      "ICodecAPI.SetValue: HRESULT 0x80004005"},
      {.what = "every transform fails",
       .hardware = {{L"A", {}, true}, {L"B", {.failAt = "ProcessMessage"}}},
       .wantFailure = "encode: no usable encoder: A: encode: ActivateObject: HRESULT 0x80004005\n"
                      "B: encode: ProcessMessage: HRESULT 0x80004005\n"
                      "Microsoft H.264 Encoder (software): encode: "
                      "CoCreateInstance(CMSH264EncoderMFT): HRESULT 0x80040154"},
      {.what = "software only: hardware is not enumerated",
       .hardware = {{L"A", {}}},
       .software = transformScript{},
       .sources = kMfSoftware,
       .wantName = "Microsoft H.264 Encoder (software)"},
      {.what = "Media Foundation fails to start, a later candidate is used",
       .hardware = {{L"A", {}}},
       .startup = kFail,
       .after = true,
       .wantName = "fake (fake)"},
      {.what = "Media Foundation fails to start, nothing later",
       .startup = kFail,
       .wantFailure = "encode: no usable encoder: encode: MFStartup: HRESULT 0x80004005"},
      {.what = "parameter sets only in the output type, after a stream change",
       .hardware = {{L"A", {.streamChange = true}}},
       .wantName = "A (hardware)"},
      {.what = "start-up hung earlier, nothing later",
       .hardware = {{L"A", {}}},
       .software = transformScript{},
       .hungBefore = {"Media Foundation startup"},
       .wantFailure = "encode: no usable encoder: Media Foundation startup hung earlier"},
      {.what = "start-up hung earlier, a later candidate is used",
       .hardware = {{L"A", {}}},
       .after = true,
       .hungBefore = {"Media Foundation startup"},
       .wantName = "fake (fake)"},
      {.what = "the hardware list hung earlier",
       .hardware = {{L"A", {}}},
       .sources = kMfHardware,
       .hungBefore = {"hardware encoder list"},
       .wantFailure = "encode: no usable encoder: hardware encoder list: hung earlier"},
      {.what = "one hardware encoder hung earlier",
       .hardware = {{L"A", {}}, {L"B", {}}},
       .hungBefore = {"A"},
       .wantName = "B (hardware)"},
      {.what = "COM fails to start, nothing later",
       .coInit = kFail,
       .wantFailure = "encode: no usable encoder: CoInitializeEx: HRESULT 0x80004005"},
      {.what = "COM fails to start, a later candidate is used",
       .coInit = kFail,
       .after = true,
       .wantName = "fake (fake)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Counters and hung names add up over time, so each row starts with new ones. Otherwise the
    // exact counts checked below would include earlier rows.
    mf_ = std::make_shared<fakeMfState>();
    hung_ = std::make_shared<hungSet>();
    // The names go in before the open, because setup consults the set to decide which steps to
    // skip.
    for (const std::string& step : c.hungBefore)
      hung_->add(step);
    mf_->coInitializeAnswer = c.coInit;
    mf_->startupAnswer = c.startup;
    // Encoders are added in the order of the row, which is the order in which setup finds them and
    // later reports them.
    for (const Hardware& h : c.hardware)
      hardware({.name = h.name, .fails = h.activationFails}, h.script);
    if (c.software) software(*c.software);
    std::vector<candidate> after;
    if (c.after) after.push_back(fakeCandidate("fake", {}, record_));

    auto opened = open(c.sources, after);
    // The message is compared in full, so the order of the lines and the name in front of each
    // count too. The error must also still be recognisable as ErrNoUsableEncoder beneath that
    // text.
    if (c.wantName.empty()) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().Message(), c.wantFailure);
      EXPECT_TRUE(core::Is(opened.error(), ErrNoUsableEncoder));
    } else {
      ASSERT_TRUE(opened) << opened.error().Message();
      EXPECT_EQ((*opened)->Name(), c.wantName);
      // Setup has already put test frames through a Media Foundation encoder, so this isn't the
      // first picture the transform sees. It must be a keyframe all the same, since it is the
      // first one the caller gets.
      core::Result<core::Bytes> first = encodeOne(**opened);
      ASSERT_TRUE(first) << first.error().Message();
      EXPECT_TRUE(isKeyframe(*first));
      core::Result<NALUnits> nals = splitNALs(*first);
      ASSERT_TRUE(nals);
      // Empty data splits successfully into no units, so a successful split alone doesn't make the
      // index below valid.
      ASSERT_FALSE(nals->empty());
      // The low five bits of the first byte hold the NAL type: 0x67 & 0x1F = 7, an SPS. In the
      // stream-change row the parameter sets exist only in the output type, so this holds only if
      // they are put in front of the keyframe.
      EXPECT_EQ((*nals)[0][0] & 0x1F, 7) << "a keyframe starts with its SPS";
      EXPECT_TRUE((*opened)->Close());
    }
    if (!c.hungBefore.empty()) {
      // A start-up that hung before must not be tried again, so its count stays 0. With a later
      // step hung, Media Foundation is still started exactly once.
      EXPECT_EQ(mf_->startups.load(), c.hungBefore[0] == "Media Foundation startup" ? 0 : 1);
    }
    if (hung_->has("A")) {
      // A is the first encoder added in its row, hence index 0. Being known as hung, it must not
      // be activated even once.
      EXPECT_EQ(activations_.at(0)->activations(), 0);
    }
    if (c.sources == kMfSoftware) {
      EXPECT_EQ(mf_->enumerations.load(), 0);
    }
    expectAllReleased();
    // Activations go first, since each holds a pointer to its transform.
    activations_.clear();
    transforms_.clear();
  }
}

// The hardware rows use rate control mode 1 with a maximum rate, and a buffer of 1/32 of the mean
// rate: 2'500'000 / 32 = 78'125, and 800'000 / 32 = 25'000 after the change. The software rows use
// mode 0 without a maximum rate, and their buffer stays at 2'500'000 whatever the bitrate becomes.
TEST_F(MfSetupTest, EncoderFollowsSettingsAndRequests) {
  struct Case {
    const char* what;
    bool hardware;
    transformScript script;
    std::uint64_t rateControl;
    std::optional<std::uint64_t> maxRate;
    std::uint64_t buffer;       // at the start
    std::uint64_t bufferAt800;  // after SetBitrate(800)
  };
  const Case cases[] = {
      {"hardware", true, {}, 1, 2'500'000, 78'125, 25'000},
      {"hardware, asynchronous", true, {.async = true}, 1, 2'500'000, 78'125, 25'000},
      {"software", false, {}, 0, std::nullopt, 2'500'000, 2'500'000},
      {"software, own samples",
       false,
       {.providesSamples = true},
       0,
       std::nullopt,
       2'500'000,
       2'500'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mf_ = std::make_shared<fakeMfState>();
    // Borrowed from transforms_, and valid until the vector is cleared at the end of the row.
    fakeTransform* t = nullptr;
    if (c.hardware) {
      hardware({.name = L"A"}, c.script);
      t = transforms_.back().get();
    } else {
      software(c.script);
      t = mf_->software == nullptr ? nullptr : transforms_.back().get();
    }
    auto opened = open(c.hardware ? kMfHardware : kMfSoftware);
    ASSERT_TRUE(opened) << opened.error().Message();
    Encoder& encoder = **opened;

    EXPECT_EQ(t->value(kTestRateControlMode), c.rateControl);
    EXPECT_EQ(t->value(kTestMaxBitRate), c.maxRate);
    // Settings are given in kbps but reach the transform in bits per second: 2500 * 1000.
    EXPECT_EQ(t->value(kTestMeanBitRate), 2'500'000u);
    EXPECT_EQ(t->value(kTestBufferSize), c.buffer);
    // 300 pictures are ten seconds at 30 fps, so within this short test a keyframe after the first
    // can come only from a request.
    EXPECT_EQ(t->value(kTestGopSize), 300u);

    core::Result<core::Bytes> first = encodeOne(encoder);
    ASSERT_TRUE(first) << first.error().Message();
    EXPECT_TRUE(isKeyframe(*first));
    core::Result<core::Bytes> second = encodeOne(encoder);
    ASSERT_TRUE(second) << second.error().Message();
    // Output has to come back with the picture that caused it. An empty result would mean that the
    // encoder holds frames back.
    EXPECT_FALSE(second->empty());
    EXPECT_FALSE(isKeyframe(*second));

    // Keyframes may have been forced before this point, so only the increase counts. Two requests
    // before one picture must merge into a single forced keyframe.
    const int forcedBefore = t->forced();
    encoder.RequestKeyframe();
    encoder.RequestKeyframe();
    encoder.SetBitrate(800);
    core::Result<core::Bytes> third = encodeOne(encoder);
    ASSERT_TRUE(third) << third.error().Message();
    EXPECT_TRUE(isKeyframe(*third));
    EXPECT_EQ(t->forced(), forcedBefore + 1);
    EXPECT_EQ(t->value(kTestMeanBitRate), 800'000u);
    EXPECT_EQ(t->value(kTestBufferSize), c.bufferAt800);
    // The maximum rate keeps its opening value; only the mean rate, and on hardware the buffer,
    // follow SetBitrate.
    EXPECT_EQ(t->value(kTestMaxBitRate), c.maxRate);

    // The trial's first picture lasts one frame at 30 fps; every later one
    // lasts as long as it took to come.
    const std::vector<LONGLONG> durations = t->durations();
    ASSERT_FALSE(durations.empty());
    // Durations are in units of 100 ns: 10'000'000 / 30 = 333'333, rounded down.
    EXPECT_EQ(durations[0], 333'333);
    // The pictures here follow each other almost at once, so a measured duration could come out as
    // zero. Each must still be positive.
    for (const LONGLONG d : durations)
      EXPECT_GT(d, 0);

    EXPECT_TRUE(encoder.Close());
    expectAllReleased();
    activations_.clear();
    transforms_.clear();
  }
}

// The first activation blocks until its release event is set. Setup has to give up on it after the
// step limit, remember its name, and go on to the next encoder while the blocked worker is still
// alive.
TEST_F(MfSetupTest, HungActivationIsSkippedByName) {
  fakeActivate& stuck = hardware({.name = L"Stuck", .hangs = true});
  hardware({.name = L"Good"});
  // Only the step limit is shortened, because the test has to sit through it once. The call and
  // close limits stay roomy, so a slow machine doesn't fail the working encoder.
  const encoderLimits quickSteps{
      .call = kRoomy.call, .close = kRoomy.close, .step = std::chrono::seconds(1)};

  auto opened = open(kBoth, {}, quickSteps);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ((*opened)->Name(), "Good (hardware)");
  EXPECT_TRUE(hung_->has("Stuck"));

  // A later encoder of the process skips it without trying it again.
  auto again = open(kBoth, {}, quickSteps);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ((*again)->Name(), "Good (hardware)");
  // Still one activation after two opens: the second found the name in the hung set and didn't
  // start another worker that would get stuck.
  EXPECT_EQ(stuck.activations(), 1);

  // Both encoders must be closed before the wait below, since starts and stops can balance only
  // when they and the abandoned worker have all finished.
  EXPECT_TRUE((*opened)->Close());
  EXPECT_TRUE((*again)->Close());
  // The abandoned worker winds down once its call returns.
  stuck.release.Set();
  // The worker ends on its own thread, with nothing here to join, so its counters are polled. The
  // wait also keeps the doubles alive until the worker has let go of them.
  EXPECT_TRUE(eventually([&] {
    return stuck.refs() == 0 && mf_->startups.load() == mf_->shutdowns.load() &&
           mf_->coInits.load() == mf_->coUninits.load();
  }));
  expectAllReleased();
}

TEST_F(MfSetupTest, FailedStartupIsReportedAlongsideLaterCandidates) {
  mf_->startupAnswer = E_FAIL;
  fakeScript refuses;
  // Makes creation of the fake candidate fail, so both the start-up and the later candidate have a
  // failure to report, one line each and in that order.
  refuses.makeFailure = core::Error::New("refused");
  auto opened = open(kBoth, {fakeCandidate("fake", refuses, record_)});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Message(),
            "encode: no usable encoder: encode: MFStartup: HRESULT 0x80004005\nfake: refused");
  // Without a started Media Foundation the hardware list must not be requested at all.
  EXPECT_EQ(mf_->enumerations.load(), 0);
  expectAllReleased();
}

// The system's own Media Foundation: mfplat.dll loads, COM and Media
// Foundation start, the list of hardware encoders is empty here and the
// software encoder missing, and setup falls through to the candidates after
// them.
TEST(MfSystemTest, StartsAndFallsThroughToLaterCandidates) {
  auto record = std::make_shared<fakeRecord>();
  fakeScript refuses;
  refuses.makeFailure = core::Error::New("refused");
  auto failed = openEncoder({.width = 64, .height = 48, .fps = 30, .kbps = 2500},
                            mediaFoundationSetup(kBoth, {fakeCandidate("fake", refuses, record)}),
                            kRoomy, std::make_shared<hungSet>());
  ASSERT_FALSE(failed);
  const std::string text = failed.error().Message();
  // The match stops after "0x" because the exact code depends on the system the test runs on.
  EXPECT_TRUE(
      text.starts_with("encode: no usable encoder: Microsoft H.264 Encoder (software): "
                       "encode: CoCreateInstance(CMSH264EncoderMFT): HRESULT 0x"))
      << text;
  EXPECT_TRUE(text.ends_with("\nfake: refused")) << text;
  // One newline means two lines: software and fake. A hardware encoder that was found and failed
  // would have added a third.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;

  // Media Foundation is set up a second time in the same process, so the failed attempt before
  // must not have left it unable to start. The new hung set keeps the two attempts independent.
  auto opened = openEncoder({.width = 64, .height = 48, .fps = 30, .kbps = 2500},
                            mediaFoundationSetup(kBoth, {fakeCandidate("fake", {}, record)}),
                            kRoomy, std::make_shared<hungSet>());
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ((*opened)->Name(), "fake (fake)");
  EXPECT_TRUE((*opened)->Close());
}

}  // namespace
}  // namespace ovrix::encode
