#include "stream/stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"
#include "tests/stream/fakes.h"

namespace ovrix::stream {
namespace {

using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::Journal;
using testing::Pic;
using testing::World;

// Matches none of the capture or encoder sentinels, so it stands for an unexpected failure:
// wrapped in errCaptureFailed it maps to capture-failed, bare it maps to encoder-failed.
const core::Error& ErrBoom = core::Sentinel("boom");

// Runs the loop over w's script with every seam pointed at w.
core::Status RunIn(World& w, std::vector<Option> extra = {}) {
  // These defaults hold references to w, so w has to outlive the call to Run.
  std::vector<Option> opts = {
      WithSleep([&w](std::stop_token t, core::Clock::duration d) -> core::Status {
        // Returns at once and leaves w.now alone. A back-off of 30 s therefore costs no test time
        // and does not lengthen the next sample's duration.
        w.journal.Add(fmt::format(
            "sleep {}", std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
        if (t.stop_requested()) return core::Fail(core::ErrCancelled);
        return {};
      }),
      WithClock([&w] { return w.now; }),
      WithMonitorList(
          [&w]() -> core::Result<std::vector<capture::Monitor>> {
            // A test that sets no monitors gets a failure here, not an empty list.
            if (w.monitors.empty()) return core::Fail(capture::ErrMonitorGone);
            return w.monitors;
          },
          [&w](const std::vector<capture::Monitor>& list) {
            w.journal.Add(fmt::format("monitors {}", list.size()));
          }),
  };
  for (Option& o : extra)
    opts.push_back(std::move(o));
  return Run(
      w.stop.get_token(),
      [&w](int monitor) -> core::Result<std::unique_ptr<capture::Capturer>> {
        // Written before the failure queue is looked at, so failed attempts show up in the journal
        // as well. The encoder callback below does the same.
        w.journal.Add(fmt::format("open {}", monitor));
        if (!w.open_failures.empty()) {
          core::Error e = w.open_failures.front();
          w.open_failures.pop_front();
          return core::Fail(e);
        }
        return std::make_unique<testing::FakeCapturer>(w);
      },
      [&w](int width, int height) -> core::Result<std::unique_ptr<encode::Encoder>> {
        w.journal.Add(fmt::format("encoder {}x{}", width, height));
        if (!w.encoder_failures.empty()) {
          core::Error e = w.encoder_failures.front();
          w.encoder_failures.pop_front();
          return core::Fail(e);
        }
        return std::make_unique<testing::FakeEncoder>(w);
      },
      [&w](std::span<const std::uint8_t>, std::chrono::nanoseconds d) -> core::Status {
        // Written before the result is returned, so a sample that the sink refuses is still in the
        // journal.
        w.journal.Add(fmt::format("sink {}", d.count()));
        return w.sink_result;
      },
      [&w](const protocol::State& s) { w.journal.Add("state " + s); }, opts);
}

// Steps that put values into a queue between two pictures.
template <typename T>
std::function<void()> Put(core::Queue<T>& q, std::vector<T> values) {
  // The queue is held by reference and must outlive the run; the values are copied into the step.
  // TrySend has to succeed, so a queue too small for its batch fails the test instead of quietly
  // dropping values. ASSERT_TRUE needs a function returning void, which this lambda is.
  return [&q, values] {
    for (const T& v : values)
      ASSERT_TRUE(q.TrySend(v));
  };
}

// The first picture has no predecessor to measure from, so its sample gets 1 s / 30 = 33333333 ns;
// the second gets the 40 ms that the clock moved. The streaming state is reported only after the
// sink took a sample, and not again for the second one. Cancellation comes back as an error, after
// capturer and encoder are closed in that order.
TEST(StreamTest, FirstSampleLastsOneThirtiethThenTheMeasuredGap) {
  World w;
  w.step = 40ms;
  w.script = {Pic{}, Pic{}};
  core::Status s = RunIn(w);
  ASSERT_FALSE(s);
  EXPECT_TRUE(core::Is(s.error(), core::ErrCancelled));
  EXPECT_THAT(w.journal.lines, ElementsAre("open 0", "encoder 64x32", "encode 64x32",
                                           "sink 33333333", "state streaming", "encode 64x32",
                                           "sink 40000000", "close capturer", "close encoder"));
}

// Loss values arrive between pictures; each row lists the batches (one per
// gap between pictures) and the bit rates the encoder is told.
struct LossCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores.
  std::string name;
  protocol::Quality quality;
  // An inner list is queued whole before the next picture, so the loop finds its values together.
  // An empty list is a gap without reports.
  std::vector<std::vector<double>> batches;
  std::vector<std::string> told;
};

class LossTest : public ::testing::TestWithParam<LossCase> {};

TEST_P(LossTest, AdaptsTheBitRate) {
  const LossCase& c = GetParam();
  World w;
  core::Queue<double> loss(64);
  // At 40 ms apart the pictures are all due under the default 33 ms interval, so none is held back
  // by the pacer.
  w.step = 40ms;
  w.script.emplace_back(Pic{});
  for (const std::vector<double>& batch : c.batches) {
    w.script.emplace_back(Put(loss, batch));
    w.script.emplace_back(Pic{});
  }
  (void)RunIn(w, {WithLoss(loss), WithQuality(c.quality)});
  // Compares the complete list of bit rate calls, so a superfluous call with an unchanged rate
  // fails the test too.
  EXPECT_THAT(w.journal.Only("bitrate"), ElementsAreArray(c.told));
}

// The rate starts at the quality's ceiling: 2500 for auto or an empty quality, 1200 for smoother.
// Loss of 0.2 halves it, and 156 after 312 is lifted to the floor of 300. Zero loss adds a tenth,
// with fractions dropped: 300, 330, 363, 399. Eight zero reports would take 1250 beyond 2500, so
// the ceiling is told instead, in one call for the batch. Smoother announces its 1200 at the
// start, while auto says nothing until loss changes the rate.
INSTANTIATE_TEST_SUITE_P(
    Loss, LossTest,
    ::testing::Values(
        // Three reports of 20 % are folded in at once: 1250, 625, 312, one call.
        LossCase{"HalvesThreeTimesOneCall", "auto", {{0.2, 0.2, 0.2}}, {"bitrate 312"}},
        LossCase{"FloorIs300", "", {{0.2, 0.2, 0.2}, {0.5}}, {"bitrate 312", "bitrate 300"}},
        LossCase{"GrowsByATenth",
                 "",
                 {{0.2, 0.2, 0.2}, {0.5}, {0.0}, {0.0}, {0.0}},
                 {"bitrate 312", "bitrate 300", "bitrate 330", "bitrate 363", "bitrate 399"}},
        LossCase{"NeverAboveTheCeiling",
                 "",
                 {{0.2}, {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}},
                 {"bitrate 1250", "bitrate 2500"}},
        // 0.1 and 0.02 are inside the band that keeps the rate.
        LossCase{"BandKeepsTheRate", "", {{0.2}, {0.1}, {0.02}}, {"bitrate 1250"}},
        LossCase{"SmootherCeiling",
                 "smoother",
                 {{0.2}, {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}},
                 {"bitrate 1200", "bitrate 600", "bitrate 1200"}},
        LossCase{"AutoTellsNothingWithoutLoss", "auto", {{}, {}}, {}}),
    [](const ::testing::TestParamInfo<LossCase>& p) { return p.param.name; });

// Switching to smoother lowers the rate to its ceiling of 1200, and switching back to auto raises
// it to 2500 at once, without growing by tenths.
TEST(StreamTest, QualityChangesApplyBeforeTheNextPicture) {
  World w;
  core::Queue<protocol::Quality> quality(4);
  core::Queue<double> loss(8);
  w.step = 40ms;
  w.script = {Pic{}, Put(quality, {"smoother"}),
              Pic{}, Put(loss, {0.0, 0.0}),  // already at the ceiling of 1200: nothing new
              Pic{}, Put(quality, {"auto"}),
              Pic{}};
  (void)RunIn(w, {WithQualityChanges(quality), WithLoss(loss)});
  const std::vector<std::string>& l = w.journal.lines;
  EXPECT_THAT(w.journal.Only("bitrate"), ElementsAre("bitrate 1200", "bitrate 2500"));
  // The new rate is set before the picture that follows the change.
  auto at = [&](const std::string& line) { return std::ranges::find(l, line) - l.begin(); };
  // Looks at the line directly after the first match, so nothing may come between the new rate and
  // the encode.
  EXPECT_EQ(l[static_cast<std::size_t>(at("bitrate 1200") + 1)], "encode 64x32");
}

// The interval is 66.67 ms, and a changed picture may come a quarter of it early, that is 50 ms
// after the last counted time.
TEST(StreamTest, SharperPacesChangedPicturesAtFifteenASecond) {
  World w;
  w.step = 10ms;
  for (int i = 0; i < 100; ++i)
    w.script.emplace_back(Pic{});  // one second of motion
  (void)RunIn(w, {WithQuality("sharper")});
  const std::vector<std::string> sinks = w.journal.Only("sink");
  // Pictures every 10 ms, one let through once each 66.67 ms is at most a
  // quarter away: 0, 50, 120, 190, 250, 320, ... 990 ms, 15 a second with
  // the first one's head start.
  ASSERT_EQ(sinks.size(), 16u);
  // The first sample is counted at its arrival, so the second passes after just 50 ms. It is then
  // counted at its due time of 66.67 ms, which makes the third wait until 116.67 ms and pass at
  // 120. From there the due times keep a 66.67 ms grid, and rounding up to the 10 ms picture
  // spacing gives gaps of 60 or 70 ms.
  EXPECT_EQ(sinks[1], "sink 50000000");
  for (std::size_t i = 2; i < sinks.size(); ++i)
    EXPECT_THAT(sinks[i], AnyOf("sink 60000000", "sink 70000000")) << i;
}

// The first picture comes at 100 ms and the 30 unchanged ones at 200 to 3100 ms. Refreshes fall at
// 1100, 2100 and 3100 ms, and each sample's duration is the full second since the one before.
TEST(StreamTest, StillScreenIsRefreshedOnceASecond) {
  World w;
  w.step = 100ms;
  w.script.emplace_back(Pic{.Changed = true});
  for (int i = 0; i < 30; ++i)
    w.script.emplace_back(Pic{.Changed = false});
  (void)RunIn(w);
  EXPECT_THAT(w.journal.Only("sink"), ElementsAre("sink 33333333", "sink 1000000000",
                                                  "sink 1000000000", "sink 1000000000"));
}

TEST(StreamTest, SkippedChangeCountsForTheNextPicture) {
  World w;
  w.step = 10ms;
  // A change skipped by the pacer is not forgotten when unchanged pictures follow.
  w.script = {Pic{}, Pic{.Changed = true}, Pic{.Changed = false}, Pic{.Changed = false},
              Pic{.Changed = false}};
  (void)RunIn(w);
  EXPECT_THAT(w.journal.Only("sink"), ElementsAre("sink 33333333", "sink 30000000"));
  // The encoder hears that the picture it gets differs from the last one it
  // was given, although the capturer saw no change in that very picture.
  EXPECT_THAT(w.given_changed, ElementsAre(true, true));
}

TEST(StreamTest, TheEncoderHearsWhichPicturesAreUnchanged) {
  World w;
  w.step = 500ms;
  w.script = {Pic{}, Pic{.Changed = false}, Pic{.Changed = false}, Pic{.Changed = true}};
  (void)RunIn(w);
  EXPECT_THAT(w.given_changed, ElementsAre(true, false, true));
}

// The second picture goes out 10 ms after the first, well before the pacer would let it. The
// encoder is asked for the key frame before it gets that picture. The request is used up by it:
// the third picture, another 10 ms later, is held back as usual.
TEST(StreamTest, KeyframeRequestForcesTheNextPictureThrough) {
  World w;
  core::Queue<std::monostate> keys(1);
  w.step = 10ms;
  w.script = {Pic{}, Put(keys, {std::monostate{}}), Pic{}, Pic{}};
  (void)RunIn(w, {WithKeyframe(keys)});
  EXPECT_THAT(
      w.journal.lines,
      ElementsAre("open 0", "encoder 64x32", "encode 64x32", "sink 33333333", "state streaming",
                  "key", "encode 64x32", "sink 10000000", "close capturer", "close encoder"));
}

// The capturer stays open, since there is no second open line, and neither a sleep nor a new state
// appears. The old encoder is closed straight away, but the new one is made only when a picture
// shows the new size. The failure does not move the clock, so the next sample lasts the plain 40
// ms.
TEST(StreamTest, SizeChangeRemakesTheEncoderWithoutBackOff) {
  World w;
  w.step = 40ms;
  w.script = {Pic{.W = 64, .H = 32}, capture::ErrMonitorSizeChanged, Pic{.W = 32, .H = 16}};
  (void)RunIn(w);
  EXPECT_THAT(w.journal.lines,
              ElementsAre("open 0", "encoder 64x32", "encode 64x32", "sink 33333333",
                          "state streaming", "close encoder", "encoder 32x16", "encode 32x16",
                          "sink 40000000", "close capturer", "close encoder"));
}

// The lost monitor is recognised although the error is wrapped. The list is fetched and passed on
// before monitor 0 is opened, and no sleep comes between. The picture size is unchanged, so the
// encoder is kept and asked for a key frame, and the first picture of the new monitor goes out
// after 10 ms without waiting for the pacer.
TEST(StreamTest, LostSecondaryMonitorSwitchesToThePrimaryAtOnce) {
  World w;
  w.monitors = {{.Index = 0, .W = 64, .H = 32, .Primary = true}};
  w.script = {Pic{}, core::Errorf("x11: {}", capture::ErrMonitorGone), Pic{}};
  (void)RunIn(w, {WithMonitor(1)});
  EXPECT_THAT(w.journal.lines,
              ElementsAre("open 1", "encoder 64x32", "encode 64x32", "sink 33333333",
                          "state streaming", "close capturer", "monitors 1", "open 0", "key",
                          "encode 64x32", "sink 10000000", "close capturer", "close encoder"));
}

// With monitor 0 itself gone there is no other to switch to, so the loop retries it with doubling
// sleeps and does not publish the monitor list. The second failure leads to the same state and
// adds no second state line.
TEST(StreamTest, LostPrimaryBacksOffAsNoDesktop) {
  World w;
  w.monitors = {{.Index = 0, .W = 64, .H = 32, .Primary = true}};
  w.open_failures = {capture::ErrMonitorGone, capture::ErrMonitorGone};
  w.script = {Pic{}};
  (void)RunIn(w);
  EXPECT_THAT(w.journal.lines,
              ElementsAre("open 0", "state no-desktop", "sleep 1000", "open 0", "sleep 2000",
                          "open 0", "encoder 64x32", "encode 64x32", "sink 33333333",
                          "state streaming", "close capturer", "close encoder"));
}

TEST(StreamTest, EncoderFailuresBackOffThenRecover) {
  World w;
  // Seven failures are enough to meet the limit of the doubling twice: 1, 2, 4, 8 and 16 s, then
  // 30 s instead of 32, and 30 s again.
  for (int i = 0; i < 7; ++i)
    w.encoder_failures.push_back(encode::ErrNoUsableEncoder);
  // Retried pictures go through whatever the pacer says.
  w.step = 1ms;
  for (int i = 0; i < 8; ++i)
    w.script.emplace_back(Pic{});
  (void)RunIn(w);
  EXPECT_THAT(w.journal.Only("sleep"),
              ElementsAre("sleep 1000", "sleep 2000", "sleep 4000", "sleep 8000", "sleep 16000",
                          "sleep 30000", "sleep 30000"));
  EXPECT_THAT(w.journal.Only("state"), ElementsAre("state encoder-failed", "state streaming"));
  // The eight pictures span 8 ms, so after the first sample no other can be due.
  EXPECT_EQ(w.journal.Only("sink").size(), 1u);
}

// The log lines written while it lives, without their time stamps.
class LogLines {
 public:
  // Installs the new sink and keeps the one it replaces. This relies on sink_ being declared
  // before previous_, because members are initialised in the order of their declaration.
  LogLines() : previous_(core::SetLogSink(sink_)) {}
  ~LogLines() { core::SetLogSink(previous_); }
  // A copy would restore the previous sink a second time, and too early, when the first of the two
  // is destroyed.
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;
  std::vector<std::string> Lines() { return sink_->Lines(); }

 private:
  class sink final : public core::LogSink {
   public:
    void Write(std::string_view line) override {
      std::lock_guard lock(mu_);
      // Drops the first 20 characters, which hold the time stamp, and the last one. A line of 30
      // characters keeps 9. Lines shorter than 20 characters would make substr throw.
      lines_.emplace_back(line.substr(20, line.size() - 21));
    }
    std::vector<std::string> Lines() {
      // Returns a copy made under the lock, so the caller can go through it while other threads
      // write.
      std::lock_guard lock(mu_);
      return lines_;
    }

   private:
    std::mutex mu_;
    std::vector<std::string> lines_;
  };
  const std::shared_ptr<sink> sink_ = std::make_shared<sink>();
  const std::shared_ptr<core::LogSink> previous_;
};

// The failures are used up one per attempt, and logged holds the state lines expected afterwards,
// in order.
struct CauseCase {
  const char* name;
  std::vector<core::Error> encoder_failures;
  std::vector<core::Error> open_failures;
  std::vector<std::string> logged;
};

class StateCauseTest : public ::testing::TestWithParam<CauseCase> {};

TEST_P(StateCauseTest, EachStateChangeIsLoggedWithItsCause) {
  LogLines log;
  World w;
  for (const core::Error& e : GetParam().encoder_failures)
    w.encoder_failures.push_back(e);
  for (const core::Error& e : GetParam().open_failures)
    w.open_failures.push_back(e);
  w.step = 1ms;
  // Four pictures are enough for the longest list of two failures and a sample that gets through,
  // which brings the final streaming line.
  for (int i = 0; i < 4; ++i)
    w.script.emplace_back(Pic{});
  (void)RunIn(w);
  std::vector<std::string> stream_lines;
  for (const std::string& line : log.Lines())
    if (line.starts_with("stream state")) stream_lines.push_back(line);
  EXPECT_EQ(stream_lines, GetParam().logged);
}

// The first case fails twice with the same error and still expects one line, since only a change
// of state is logged. The cause keeps the whole wrapped message, with the reason for each
// candidate. In the last case two failed opens give different states, so both are logged, with the
// capture failed prefix in front of the original cause.
INSTANTIATE_TEST_SUITE_P(
    Cases, StateCauseTest,
    ::testing::Values(
        CauseCase{"NoUsableEncoderWithEachCandidatesReason",
                  {core::Errorf("{}: mf-hw: HRESULT 0x80004005; openh264: no library",
                                encode::ErrNoUsableEncoder),
                   core::Errorf("{}: mf-hw: HRESULT 0x80004005; openh264: no library",
                                encode::ErrNoUsableEncoder)},
                  {},
                  {"stream state: encoder-failed: encode: no usable encoder: mf-hw: HRESULT "
                   "0x80004005; openh264: no library",
                   "stream state: streaming"}},
        CauseCase{
            "EncoderStuck",
            {core::Error::New("encode: encoder stuck")},
            {},
            {"stream state: encoder-failed: encode: encoder stuck", "stream state: streaming"}},
        CauseCase{
            "LockedThenCaptureFailed",
            {},
            {capture::ErrDesktopUnavailable, ErrBoom},
            {"stream state: locked: capture failed: capture: desktop unavailable",
             "stream state: capture-failed: capture failed: boom", "stream state: streaming"}}),
    [](const ::testing::TestParamInfo<CauseCase>& p) { return std::string(p.param.name); });

// A failed encode closes the encoder and backs off like a failed creation. An empty output is no
// failure: it causes no sink call and no state, and the encoder stays. The next encode yields the
// first sample of the run, so it lasts 33333333 ns and only then is streaming reported.
TEST(StreamTest, EncodeFailureRemakesTheEncoderForTheNextPicture) {
  World w;
  w.encode_failures = {ErrBoom};
  w.empty_outputs = {true};  // the new encoder holds its first picture
  w.step = 40ms;
  w.script = {Pic{}, Pic{}, Pic{.Changed = false}, Pic{.Changed = false}};
  (void)RunIn(w);
  EXPECT_THAT(w.journal.lines,
              ElementsAre("open 0", "encoder 64x32", "encode 64x32", "close encoder",
                          "state encoder-failed", "sleep 1000", "encoder 64x32", "encode 64x32",
                          "encode 64x32", "sink 33333333", "state streaming", "close capturer",
                          "close encoder"));
}

// The third open succeeds but its capturer fails on the first picture, and the sleep still doubles
// to 4000: opening alone does not reset the back-off. The last open meets the empty script, and
// the cancellation ends the run without a state or a sleep. No encoder was made, so none is
// closed.
TEST(StreamTest, CaptureFailureWrapsItsCause) {
  World w;
  w.open_failures = {ErrBoom, capture::ErrDesktopUnavailable};
  w.script = {ErrBoom};
  (void)RunIn(w);
  EXPECT_THAT(w.journal.lines,
              ElementsAre("open 0", "state capture-failed", "sleep 1000", "open 0", "state locked",
                          "sleep 2000", "open 0", "close capturer", "state capture-failed",
                          "sleep 4000", "open 0", "close capturer"));
}

// A sink failure is final, unlike those of capturer and encoder: no sleep, no retry, and the
// second picture is not encoded. The streaming state is missing because no sample was accepted.
TEST(StreamTest, SinkErrorEndsTheRunAndClosesEverything) {
  World w;
  w.sink_result = core::Fail(ErrBoom);
  w.script = {Pic{}, Pic{}};
  core::Status s = RunIn(w);
  ASSERT_FALSE(s);
  EXPECT_TRUE(core::Is(s.error(), ErrBoom));
  EXPECT_THAT(w.journal.lines, ElementsAre("open 0", "encoder 64x32", "encode 64x32",
                                           "sink 33333333", "close capturer", "close encoder"));
}

TEST(StreamTest, EmptyPicturesAreIgnored) {
  World w;
  w.script = {Pic{.W = 0, .H = 0}, Pic{}};
  (void)RunIn(w);
  // The space after encode keeps the encoder lines out of the match.
  EXPECT_THAT(w.journal.Only("encode "), ElementsAre("encode 64x32"));
}

TEST(StateForTest, Table) {
  struct Case {
    core::Error failure;
    protocol::State want;
  };
  // The first row matches two sentinels, and the desktop being unavailable wins over the general
  // capture failure. Errors that match nothing count as the encoder's, so capture errors need
  // their wrapper to be told apart.
  const Case cases[] = {
      {core::Errorf("{}: {}", errCaptureFailed, capture::ErrDesktopUnavailable), "locked"},
      {core::Errorf("dxgi: {}", capture::ErrMonitorGone), "no-desktop"},
      {core::Errorf("{}: {}", errCaptureFailed, ErrBoom), "capture-failed"},
      {encode::ErrNoUsableEncoder, "encoder-failed"},
      {ErrBoom, "encoder-failed"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(stateFor(c.failure), c.want) << c.failure.Message();
}

TEST(PacerTest, Table) {
  const core::Clock::time_point t0{};
  const auto sharper = std::chrono::nanoseconds(66'666'666);
  struct Case {
    core::Clock::duration interval;
    std::optional<core::Clock::duration> last;  // relative to t0
    bool changed;
    core::Clock::duration at;
    bool want;
    core::Clock::duration lastAfter{-1};  // where last moves when let through; -1: to at
  };
  // The earliest moment for a changed picture is the interval less a quarter: 32 - 8 = 24 ms, and
  // for the default 33 - 8.25 = 24.75 ms, so 24 is refused and 25 passes. Unchanged pictures get
  // no such slack. In the last row only 967 ms have passed since last, so the refresh has to wait.
  const Case cases[] = {
      {33ms, std::nullopt, false, 0ms, true},  // first picture always
      {33ms, std::nullopt, true, 5ms, true},
      // A changed picture may come a quarter of the interval early and is
      // then counted at the time it was due.
      {32ms, 0ms, true, 23ms, false},
      {32ms, 0ms, true, 24ms, true, 32ms},
      {0ms, 0ms, true, 24ms, false},  // 0 means 33 ms
      {0ms, 0ms, true, 25ms, true, 33ms},
      {-5ms, 0ms, true, 20ms, false},
      {33ms, 0ms, true, 50ms, true},  // late: counted at its arrival
      {sharper, 0ms, true, 49ms, false},
      {sharper, 0ms, true, 50ms, true, sharper},
      {33ms, 0ms, false, 999ms, false},  // an unchanged one once a second
      {33ms, 0ms, false, 1000ms, true},
      {33ms, 33ms, false, 1000ms, false},  // last may lie ahead after an early one
  };
  for (const Case& c : cases) {
    Pacer p{.interval = c.interval};
    if (c.last) p.last = t0 + *c.last;
    EXPECT_EQ(p.Ready(c.changed, t0 + c.at), c.want)
        << c.interval.count() << " " << c.changed << " " << c.at.count();
    const core::Clock::duration moved = c.lastAfter < 0ms ? c.at : c.lastAfter;
    // For a refused picture only the answer is checked, not where last stands.
    if (c.want) {
      EXPECT_EQ(p.last, t0 + moved) << c.interval.count() << " " << c.at.count();
    }
  }
}

// The pacer behind a capturer that starts a grab every 33 ms, as the
// capturers do, while the grab itself takes 2 to 9 ms: the loop sees each
// picture once its grab is over, so the pictures reach the pacer a few
// milliseconds more or less than 33 ms apart.
TEST(PacerTest, KeepsUpWithCaptureAtItsRealSpacing) {
  struct Case {
    const char* quality;
    core::Clock::duration interval;
    int want;  // pictures let through in the first second
  };
  // Both rows get the same 30 grabs. At 33 ms each one has to pass, at 66.67 ms every other one.
  for (const Case c :
       {Case{"auto", 33ms, 30}, Case{"sharper", std::chrono::nanoseconds(66'666'666), 15}}) {
    Pacer pacer{.interval = c.interval};
    const core::Clock::time_point t0{};
    int through = 0;
    std::optional<core::Clock::time_point> previous;
    core::Clock::duration shortest = 1s;
    for (int grab = 0; grab < 30; ++grab) {
      // Lengths run 2, 9, 8, 7, 6, 5, 4, 3 ms and repeat, so pictures are seen 40 ms apart once
      // and then 32 ms apart seven times. Without slack the 32 ms gaps would fall short of 33 and
      // pictures would be dropped.
      const core::Clock::duration length = 2ms + std::chrono::milliseconds((grab * 7) % 8);
      const core::Clock::time_point seen = t0 + grab * 33ms + length;
      if (!pacer.Ready(true, seen)) continue;
      ++through;
      if (previous) shortest = std::min(shortest, seen - *previous);
      previous = seen;
    }
    EXPECT_EQ(through, c.want) << c.quality;
    // Never faster than the quality asks for by more than the slack.
    EXPECT_GE(shortest, c.interval - c.interval / 4) << c.quality;
  }
}

TEST(SleepCtxTest, CancellationEndsTheWait) {
  std::stop_source stop;
  stop.request_stop();
  // The token is stopped beforehand, so the call has to return at once; a wait that ignored it
  // would hold the test for an hour.
  core::Status s = sleepCtx(stop.get_token(), std::chrono::hours(1));
  ASSERT_FALSE(s);
  EXPECT_TRUE(core::Is(s.error(), core::ErrCancelled));
  // The temporary source is gone after this statement and no stop was requested, so the wait runs
  // its full millisecond and succeeds.
  EXPECT_TRUE(sleepCtx(std::stop_source().get_token(), 1ms));
}

}  // namespace
}  // namespace ovrix::stream
