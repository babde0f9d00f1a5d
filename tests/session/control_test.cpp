// The control channel of a live media session: what the viewer's messages do
// to the PC, the gate in front of the technician's input, and the notices.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "session/media.h"
#include "session_fixture.h"

namespace ovrix::session {
namespace {

using namespace std::chrono_literals;
using namespace ovrix::session::testing;
using protocol::Control;
using ::testing::ElementsAre;

constexpr char kViewOnlyNotice[] =
    "This PC couldn't set up mouse and keyboard control, so you can only view it.";
constexpr char kOwnNotice[] =
    "That spot is the customer's OVRIX Connect bar or window, which is hidden from your view.";

// Drives a live session from both ends: Send plays the viewer's message into the control channel's
// handler, Events shows what reached the fake input, and Notices what the viewer was told. The two
// flags decide what the session hears when it asks about the technician's own windows.
class ControlTest : public OfferTest {
 protected:
  // Goes live with own-window queries the test answers.
  void GoLiveWith(Config cfg = {}) {
    cfg.OwnWindowAt = [this](ScreenPoint p, bool have) {
      // Notes each query, so that a test can check when the session asks and with which point. A
      // query without a known position is noted as "none".
      asked_.Update([&](auto& v) {
        v.push_back(have ? std::to_string(p.X) + "," + std::to_string(p.Y) : "none");
      });
      return on_own_.load();
    };
    cfg.OwnForeground = [this] { return own_focus_.load(); };
    live_ = GoLive(std::move(cfg));
    ASSERT_TRUE(live_.media);
  }
  void Send(const std::string& json) {
    // Calls the handler on the test's own thread, which lets the tests read Events right after
    // sending input.
    live_.control->on_message(
        std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()), false);
  }
  std::vector<std::string> Events() { return input_->events.Get(); }
  std::vector<std::string> Notices() {
    std::vector<std::string> out;
    // Keeps the order of sending and repeated texts, so a test also sees how often the viewer was
    // told.
    for (const Control& c : Controls(*live_.control))
      if (c.T == "notice") out.push_back(c.Text);
    return out;
  }

  Live live_;
  // Atomic because the hooks read them on whichever thread the session asks from, while the test
  // changes them.
  std::atomic<bool> on_own_{false};
  std::atomic<bool> own_focus_{false};
  Watched<std::vector<std::string>> asked_;
};

TEST_F(ControlTest, InputReachesThePCWhileLive) {
  GoLiveWith();
  // Positions are fractions of the picture scaled to 0 to 65535: 0.5 gives 32767.5, rounded to
  // 32768.
  Send(R"({"t":"m","x":0.5,"y":0.5})");
  Send(R"({"t":"b","b":0,"d":true})");
  Send(R"({"t":"b","b":0,"d":false})");
  Send(R"({"t":"w","dy":-120})");
  Send(R"({"t":"k","vk":65,"d":true})");
  // A key message without "d" counts as a release, hence "key 65 0" below.
  Send(R"({"t":"k","vk":65})");
  // An unknown type and text that isn't JSON are passed over: they leave no event and no notice.
  Send(R"({"t":"nonsense"})");
  Send("not json");
  EXPECT_THAT(Events(), ElementsAre("move 32768 32768", "button 0 1", "button 0 0", "wheel -120",
                                    "key 65 1", "key 65 0"));
  EXPECT_THAT(Notices(), ::testing::IsEmpty());
  EXPECT_FALSE(Has(ui_->calls.Get(), "status Connected (view only)"));
}

// No XTEST on the PC: the session still goes live, for viewing only, and
// nobody is left guessing why the mouse and keys do nothing.
TEST_F(ControlTest, WithoutAnInjectorTheSessionIsViewOnlyAndSaysSo) {
  no_injector_ = true;
  GoLiveWith();
  ASSERT_TRUE(WaitCall("status Connected (view only)"));
  EXPECT_TRUE(WaitLog("input: no way to inject mouse and keyboard, the session is view-only"));
  for (const char* m : {R"({"t":"m","x":0.5,"y":0.5})", R"({"t":"b","b":0,"d":true})",
                        R"({"t":"b","b":0,"d":false})", R"({"t":"k","vk":65,"d":true})",
                        R"({"t":"k","vk":65})", R"({"t":"w","dy":120})"})
    Send(m);
  Send(R"({"t":"ping","ts":1})");  // answered after everything before it
  ASSERT_TRUE(WaitControl(*live_.control, [](const Control& c) { return c.T == "pong"; }));
  // Six input messages were dropped, yet the viewer is told a single time and not for each.
  EXPECT_THAT(Notices(), ElementsAre(kViewOnlyNotice));  // once
  EXPECT_THAT(Events(), ::testing::IsEmpty());
}

// While a prompt holds the session, whatever would act on the PC is dropped, Ctrl+Alt+Del and
// probes included, but the viewer's other requests are still served. The SAS and probe hooks write
// into the same event list as the input, so one list shows the order of everything.
TEST_F(ControlTest, PromptOnThePCHoldsInputBack) {
  Config cfg;
  cfg.SAS = [this]() -> core::Status {
    input_->Add("sas");
    return {};
  };
  cfg.Probe = [this](bool w) { input_->Add(w ? "probe 1" : "probe 0"); };
  GoLiveWith(std::move(cfg));
  // The first monitor list has to be out before the messages are counted, or it could be taken for
  // the answer to the request made later.
  ASSERT_TRUE(WaitControl(*live_.control, [](const Control& c) { return c.T == "monitors"; }));
  live_.media->setHold(true);
  const std::size_t before = Controls(*live_.control).size();
  for (const char* m :
       {R"({"t":"m","x":0.1,"y":0.1})", R"({"t":"b","b":0,"d":true})", R"({"t":"w","dy":120})",
        R"({"t":"k","vk":65,"d":true})", R"({"t":"sas"})", R"({"t":"probe","w":true})"})
    Send(m);
  EXPECT_THAT(Events(), ElementsAre("release"));  // holding let go of everything

  // Still answered or obeyed while the gate is closed.
  Send(R"({"t":"ping","ts":12.5})");
  Send(R"({"t":"pointer","show":true})");
  Send(R"({"t":"quality","quality":"smoother"})");
  Send(R"({"t":"monitor","monitor":0})");
  std::optional<Control> pong = WaitControl(
      *live_.control, [](const Control& c) { return c.T == "pong"; }, before);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->TS, 12.5);
  EXPECT_TRUE(WaitControl(
      *live_.control, [](const Control& c) { return c.T == "monitors" && c.Monitor == 0; },
      before));
  // TryRecv doesn't wait, so the choice must already be in the channel by now.
  EXPECT_EQ(live_.media->qualityCh().TryRecv(), std::optional<protocol::Quality>("smoother"));
  screen_->Push(0);
  EXPECT_TRUE(WaitFor([&] { return screen_->pointer_shown.load(); }));

  // Let go of the hold: input flows again.
  live_.media->setHold(false);
  Send(R"({"t":"sas"})");
  Send(R"({"t":"probe","w":true})");
  // One "sas" and one "probe 1": what was sent during the hold was dropped, not saved up for
  // later.
  EXPECT_THAT(Events(), ElementsAre("release", "sas", "probe 1"));
}

// Once the viewer's page is gone, input stays closed even if the session is marked live again, and
// the media session is taken down.
TEST_F(ControlTest, PageLeftHaltsForGood) {
  GoLiveWith();
  Send(R"({"t":"page-left"})");
  live_.media->setLive(true);
  Send(R"({"t":"k","vk":65,"d":true})");
  Send(R"({"t":"m","x":0.5,"y":0.5})");
  // Halting lets go of everything (and so may ending the media, meanwhile).
  EXPECT_THAT(Events(), ::testing::Contains("release"));
  // Each also passes on an empty list, so the Contains check above is needed to prove that a
  // release happened.
  EXPECT_THAT(Events(), ::testing::Each("release"));
  EXPECT_FALSE(live_.media->InputOpenForTest());
  // The media session ends without a word to anyone.
  ASSERT_TRUE(WaitCall("hide"));
  EXPECT_TRUE(WaitFor([&] { return api_->closes->load() == 1; }));
}

// Presses are what the session asks about, so three presses give three queries while moves and
// releases give none. Moves still go through over an own window; a held-back press takes its
// release with it and gives one notice.
TEST_F(ControlTest, ClicksOnOwnWindowsAreHeldBack) {
  GoLiveWith();
  on_own_.store(true);
  Send(R"({"t":"b","b":0,"d":true})");  // before any move: asked without a position
  Send(R"({"t":"b","b":0,"d":false})");
  // The far corner is the last pixel, 1919,1079 on a 1920x1080 screen, and 65535 on the injected
  // scale.
  Send(R"({"t":"m","x":1,"y":1})");
  Send(R"({"t":"b","b":2,"d":true})");
  // Outside the picture is clamped: -0.5 becomes 0. The height of 0.25 gives pixel 270 and, as
  // 16383.75 rounded, 16384.
  Send(R"({"t":"m","x":-0.5,"y":0.25})");
  on_own_.store(false);
  Send(R"({"t":"b","b":2,"d":false})");  // swallowed: its press was held back
  Send(R"({"t":"b","b":0,"d":true})");
  EXPECT_THAT(asked_.Get(), ElementsAre("none", "1919,1079", "0,270"));
  EXPECT_THAT(Events(), ElementsAre("move 65535 65535", "move 0 16384", "button 0 1"));
  EXPECT_THAT(Notices(), ElementsAre(kOwnNotice, kOwnNotice));
}

// The first blocked press releases everything held on the PC and sends a notice; further blocked
// presses in the same streak do neither. A release follows the fate of its press, wherever the
// focus is by then.
TEST_F(ControlTest, KeysWhileAnOwnWindowHasTheFocus) {
  GoLiveWith();
  Send(R"({"t":"k","vk":17,"d":true})");  // Ctrl, before the focus moves
  own_focus_.store(true);
  Send(R"({"t":"k","vk":65,"d":true})");
  Send(R"({"t":"k","vk":66,"d":true})");
  Send(R"({"t":"k","vk":65})");
  Send(R"({"t":"k","vk":66})");
  // Ctrl was down when the focus moved, so it is let go with the rest. Keys 65 and 66 leave no
  // trace of their own, neither press nor release.
  EXPECT_THAT(Events(), ElementsAre("key 17 1", "release"));
  EXPECT_THAT(Notices(), ElementsAre(kOwnNotice));  // one per streak

  // A key that gets through ends the streak; the next blocked press tells again.
  Send(R"({"t":"k","vk":17})");
  Send(R"({"t":"k","vk":67,"d":true})");
  own_focus_.store(false);
  // Swallowed although the focus is elsewhere now, because its press was held back. It therefore
  // doesn't end the streak, and key 68 adds neither a release nor a notice.
  Send(R"({"t":"k","vk":67})");
  own_focus_.store(true);
  Send(R"({"t":"k","vk":68,"d":true})");
  EXPECT_THAT(Events(), ElementsAre("key 17 1", "release", "key 17 0", "release"));
  EXPECT_THAT(Notices(), ElementsAre(kOwnNotice, kOwnNotice));
}

// Requests that arrive while a listing runs must not each start another. They collapse into one,
// and the newest wish wins.
TEST_F(ControlTest, AFloodOfMonitorRequestsIsServedOneAtATimeNewestLast) {
  Config cfg;
  cfg.monitorsFresh = 1ns;  // every request lists the monitors
  screen_->SetMonitors({{.Index = 0, .W = 1920, .H = 1080, .Primary = true},
                        {.Index = 1, .X = 1920, .W = 1280, .H = 1024}});
  GoLiveWith(std::move(cfg));
  ASSERT_TRUE(WaitControl(*live_.control, [](const Control& c) { return c.T == "monitors"; }));
  // A listing still running from the start would otherwise be the one that hangs, and not that of
  // the first request below.
  ASSERT_TRUE(WaitFor([&] { return screen_->ListingsWaiting() == 0; }));
  const std::size_t before = Controls(*live_.control).size();

  // The first request's listing hangs; the rest pile up behind it.
  screen_->HoldListings(true);
  for (int i = 0; i < 64; ++i)
    Send(R"({"t":"monitor","monitor":)" + std::to_string(i % 2) + "}");
  ASSERT_TRUE(WaitFor([&] { return screen_->ListingsWaiting() >= 1; }));
  screen_->HoldListings(false);

  ASSERT_TRUE(WaitControl(
      *live_.control, [](const Control& c) { return c.T == "monitors" && c.Monitor == 1; },
      before));
  // This is the peak over the whole test, so it also covers the listings made while going live.
  EXPECT_EQ(screen_->MostListingsAtOnce(), 1);
  std::vector<Control> answers;
  const std::vector<Control> sent = Controls(*live_.control);
  for (std::size_t i = before; i < sent.size(); ++i)
    if (sent[i].T == "monitors") answers.push_back(sent[i]);
  ASSERT_LE(answers.size(), 2U);  // the first request and the newest one
  // There is an answer to look at, because the wait above saw one for monitor 1. It must also be
  // the last, or an older request would have overruled the newest.
  EXPECT_EQ(answers.back().Monitor, 1);
}

// One situation for a Ctrl+Alt+Del request: the hook, where null means that none is configured,
// whether input is held, and the exact notices the viewer should get.
struct SASCase {
  const char* name;
  std::function<core::Status()> sas;
  bool hold;
  std::vector<std::string> notices;
};

class SASTest : public ControlTest, public ::testing::WithParamInterface<SASCase> {};

// A missing hook is reported even during a hold, since waiting wouldn't help. With a hook in
// place, a held request is dropped without a word, and a notice comes if the hook fails.
TEST_P(SASTest, AsksForCtrlAltDelOrSaysWhyNot) {
  Config cfg;
  cfg.SAS = GetParam().sas;
  GoLiveWith(std::move(cfg));
  live_.media->setHold(GetParam().hold);
  Send(R"({"t":"sas"})");
  EXPECT_EQ(Notices(), GetParam().notices);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SASTest,
    ::testing::Values(SASCase{"NotConfiguredEvenWhileHeld",
                              nullptr,
                              true,
                              {"Ctrl+Alt+Del needs the installed version."}},
                      SASCase{"ConfiguredButHeld", [] { return core::Status{}; }, true, {}},
                      SASCase{"Sent", [] { return core::Status{}; }, false, {}},
                      SASCase{"Failed",
                              [] {
                                return core::Status(core::Fail(core::Error::New("fake: refused")));
                              },
                              false,
                              {"Ctrl+Alt+Del couldn't be sent."}}),
    [](const ::testing::TestParamInfo<SASCase>& p) { return std::string(p.param.name); });

struct ButtonCase {
  const char* name;
  // Wide enough for values beyond 32 bits: 1 << 40 cut down to 32 bits would be 0 and pass for the
  // left button.
  std::int64_t button;
  bool on_own;
};

class ButtonRangeTest : public ControlTest, public ::testing::WithParamInterface<ButtonCase> {};

// Over an own window a button out of range must not even cause a notice, and elsewhere it must not
// reach the input. The middle press at the end goes through the same path, so exactly one trace is
// expected, and it has to be that button's.
TEST_P(ButtonRangeTest, ButtonsOutsideLeftMiddleRightAreIgnored) {
  GoLiveWith();
  on_own_.store(GetParam().on_own);
  const std::string b = std::to_string(GetParam().button);
  Send(R"({"t":"b","b":)" + b + R"(,"d":true})");
  Send(R"({"t":"b","b":)" + b + R"(,"d":false})");
  Send(R"({"t":"b","b":1,"d":true})");  // an ordinary press, to know the others went by
  ASSERT_TRUE(WaitFor([&] { return !Events().empty() || !Notices().empty(); }));
  if (GetParam().on_own) {
    EXPECT_THAT(Notices(), ElementsAre(kOwnNotice));  // for the middle button only
    EXPECT_THAT(Events(), ::testing::IsEmpty());
  } else {
    EXPECT_THAT(Events(), ElementsAre("button 1 1"));
    EXPECT_THAT(Notices(), ::testing::IsEmpty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ButtonRangeTest,
    ::testing::Values(ButtonCase{"MinusOneOnOwnWindow", -1, true},
                      ButtonCase{"ThreeOnOwnWindow", 3, true},
                      ButtonCase{"HugeOnOwnWindow", std::int64_t{1} << 40, true},
                      ButtonCase{"ThreeElsewhere", 3, false},
                      ButtonCase{"HugeElsewhere", std::int64_t{1} << 40, false}),
    [](const ::testing::TestParamInfo<ButtonCase>& p) { return std::string(p.param.name); });

// An "input" channel whose sends fail once it is closed, as the stack's do.
class ClosingChannel final : public rtc::DataChannel {
 public:
  const std::string& Label() const override { return label_; }
  void OnOpen(std::function<void()> h) override { on_open = std::move(h); }
  void OnMessage(std::function<void(std::span<const std::uint8_t>, bool)>) override {}
  void OnClose(std::function<void()> h) override { on_close = std::move(h); }
  std::uint64_t BufferedAmount() const override { return 0; }
  core::Status Send(std::span<const std::uint8_t>) override { return {}; }
  core::Status SendText(std::string_view text) override {
    // Only the test's own messages are counted: the session's other threads
    // may have a send in flight that took the channel before its close.
    if (text.find("after") != text.npos || text.find("again") != text.npos) attempts.fetch_add(1);
    if (closed.load()) return core::Fail(core::Errorf("{} (input)", rtc::ErrChannelClosed));
    return {};
  }
  // Does nothing: the test sets the closed flag and calls on_close itself, to have the two happen
  // apart.
  void Close() override {}

  std::function<void()> on_open, on_close;
  // Atomic because the session may send from its own threads while the test closes the channel.
  std::atomic<bool> closed{false};
  std::atomic<int> attempts{0};

 private:
  std::string label_ = "input";
};

// Separates the channel being closed from the session having been told, as sends can fall between
// the two.
struct ClosedCase {
  const char* name;
  bool close_reported;  // the stack has told the session that the channel closed
  int attempts;         // the test's sends that reach the channel after it closed
};

class ClosedChannelTest : public ControlTest, public ::testing::WithParamInterface<ClosedCase> {};

// Once the close is reported, the session gives up before reaching the channel, so no attempt is
// counted. Before that, both sends reach it and fail there. Either way the caller gets false and
// the log stays quiet.
TEST_P(ClosedChannelTest, SendingOnAClosedChannelIsSilent) {
  GoLiveWith();
  auto channel = std::make_shared<ClosingChannel>();
  // Hands the session a new channel the way the peer connection would, then opens it.
  live_.peer->on_channel(channel);
  channel->on_open();
  // Proves that sending works before the close. Its text has neither of the counted words, so
  // attempts stays at 0.
  ASSERT_TRUE(live_.media->trySendControl(Control{.T = "notice", .Text = "open"}));
  channel->closed.store(true);
  if (GetParam().close_reported) channel->on_close();
  EXPECT_FALSE(live_.media->trySendControl(Control{.T = "notice", .Text = "after"}));
  EXPECT_FALSE(live_.media->trySendControl(Control{.T = "notice", .Text = "again"}));
  EXPECT_EQ(channel->attempts.load(), GetParam().attempts);
  for (const std::string& line : log_->lines.Get())
    EXPECT_FALSE(line.starts_with("control send")) << line;
}

INSTANTIATE_TEST_SUITE_P(Cases, ClosedChannelTest,
                         ::testing::Values(ClosedCase{"CloseReported", true, 0},
                                           ClosedCase{"CloseNotYetReported", false, 2}),
                         [](const ::testing::TestParamInfo<ClosedCase>& p) {
                           return std::string(p.param.name);
                         });

// The viewer gets a general sentence, as the Failed case of SASTest shows; the cause itself goes
// to the log.
TEST_F(ControlTest, FailedCtrlAltDelIsLogged) {
  Config cfg;
  cfg.SAS = [] { return core::Status(core::Fail(core::Error::New("fake: refused"))); };
  GoLiveWith(std::move(cfg));
  Send(R"({"t":"sas"})");
  EXPECT_TRUE(WaitLog("Ctrl+Alt+Del: fake: refused"));
}

// A goodbye ends the whole session and not just the media: the window says so, and the signalling
// connection is closed after a last "leave".
TEST_F(ControlTest, ByeFromTheViewerFinishesTheSession) {
  GoLiveWith();
  Send(R"({"t":"bye"})");
  ASSERT_TRUE(WaitCall("status Session ended. You can close this window."));
  // Waiting for the close first means that the last message has been sent by the time it is read.
  ASSERT_TRUE(sig_->closes.WaitUntil([](int n) { return n == 1; }));
  EXPECT_EQ(sig_->sent.Get().back().Type, "leave");
}

}  // namespace
}  // namespace ovrix::session
