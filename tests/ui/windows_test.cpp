/*
 * Checks how Windows drives its views by swapping in fakes for the status window, the indicator
 * bar, the consent dialog and the notice. A test hands the fakes to Windows through its
 * constructor and options, makes the calls a session would make, then reads back what the fakes
 * recorded, what CurrentScreen and OwnRects return, and what was logged. The factory callbacks
 * capture test locals by reference, so those locals are declared before the Windows object and
 * outlive it. Waits are either cut to a few milliseconds through the options or answered at once
 * by a fake, and the 30-second limits only bound a run that has gone wrong.
 */
#include "ui/windows.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/signal.h"

namespace ovrix::ui {
namespace {

using namespace std::chrono_literals;

// Collects the log lines written while it lives.
class LogRecorder final : public core::LogSink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  // Joins the lines with nothing between them, so a search for text ending in a newline matches
  // only if the writer put the newline there. Takes the same lock as Write, since lines may arrive
  // from another thread.
  std::string All() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& l : lines_)
      all += l;
    return all;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Swaps the process-wide log sink for a recorder and puts the previous one back on destruction.
// Captures must therefore end in the reverse order of their creation. Tests declare it before
// Windows, so lines logged while Windows is being destroyed are still recorded.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<LogRecorder>()), old_(core::SetLogSink(sink_)) {}
  ~LogCapture() { core::SetLogSink(old_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string All() { return sink_->All(); }

 private:
  // Must stay declared before old_: members are initialised in declaration order, and old_ is
  // initialised by a call that passes sink_ to SetLogSink.
  std::shared_ptr<LogRecorder> sink_;
  std::shared_ptr<core::LogSink> old_;
};

class FakeView final : public StatusView {
 public:
  void Show(const Screen& screen) override {
    {
      std::lock_guard lock(mu_);
      shown_.push_back(screen);
    }
    // Runs after mu_ is released, so a callback may call Shown() or cause another Show without
    // deadlocking on this fake's own mutex.
    if (on_show) on_show();
  }
  std::optional<session::ScreenRect> ShownRect() override { return rect; }

  std::vector<Screen> Shown() {
    std::lock_guard lock(mu_);
    return shown_;
  }

  std::function<void()> on_show;  // set before use
  std::optional<session::ScreenRect> rect;

 private:
  std::mutex mu_;
  std::vector<Screen> shown_;
};

class FakeBar final : public IndicatorView {
 public:
  void SetText(const std::string& text, core::Clock::duration limit) override {
    std::lock_guard lock(mu);
    texts.push_back(text);
    text_limits.push_back(limit);
  }
  void Close() override {
    std::lock_guard lock(mu);
    ++closes;
  }
  bool WaitGone(core::Clock::duration limit) override {
    std::lock_guard lock(mu);
    gone_limits.push_back(limit);
    return gone;
  }
  std::optional<session::ScreenRect> ShownRect() override { return rect; }

  std::mutex mu;
  std::vector<std::string> texts;
  std::vector<core::Clock::duration> text_limits;
  std::vector<core::Clock::duration> gone_limits;
  int closes = 0;
  // What WaitGone answers: true for a bar that went away in time, false for one still up when the
  // limit ran out.
  bool gone = true;
  std::optional<session::ScreenRect> rect;
};

// A starter that hands out one bar and reports what the test decides.
struct Starter {
  std::shared_ptr<FakeBar> bar = std::make_shared<FakeBar>();
  std::optional<bool> report;  // nothing: the bar never reports in time
  std::function<void(bool)> started;
  std::string technician;
  std::function<void()> on_end;

  // The returned callback holds a pointer to this Starter, which must outlive the Windows using
  // it. The report is made before the bar is returned, so Windows has to accept an answer that
  // arrives while the starter is still running.
  IndicatorStarter Get() {
    return [this](const std::string& tech, std::function<void()> end, std::function<void()>,
                  std::function<void(bool)> up) {
      technician = tech;
      on_end = std::move(end);
      // Copied, not moved: up is still called on the next line, and a test can use the kept copy
      // to report late.
      started = up;
      if (report) up(*report);
      return bar;
    };
  }
};

TEST(WindowsTest, StartsConnectingAndShowsTheGroupedCodeWithoutLoggingIt) {
  LogCapture log;
  auto view = std::make_shared<FakeView>();
  Windows windows(view, {});
  // The first screen exists before any call, and the count of two below shows that construction
  // alone does not push it to the view.
  EXPECT_EQ(windows.CurrentScreen(), (Screen{.Status = "Connecting to OVRIX"}));

  windows.ShowCode("123456789");
  windows.ShowStatus("Can't reach\nthe server");

  const auto shown = view->Shown();
  ASSERT_EQ(shown.size(), 2u);
  // Screen equality leaves Seq out: both shown screens equal literals that set no Seq, although
  // their own numbers differ. That is why Seq has separate checks.
  EXPECT_EQ(shown[0], (Screen{.Code = "123 456 789", .Status = "Waiting for your technician"}));
  // A status change keeps the code on screen, and the line break is dropped without a space in its
  // place, giving "reachthe".
  EXPECT_EQ(shown[1], (Screen{.Code = "123 456 789", .Status = "Can't reachthe server"}));
  // Numbered in the order they were made, for the window to keep the newest.
  EXPECT_GT(shown[0].Seq, 0u);
  EXPECT_GT(shown[1].Seq, shown[0].Seq);
  EXPECT_EQ(windows.CurrentScreen().Seq, shown[1].Seq);
  const std::string lines = log.All();
  EXPECT_NE(lines.find("code ready\n"), std::string::npos);
  EXPECT_NE(lines.find("status: Can't reach\nthe server"), std::string::npos);
  // The code is a secret for the log. Searching for single groups catches it both as "123456789"
  // and as "123 456 789".
  EXPECT_EQ(lines.find("123"), std::string::npos);
  EXPECT_EQ(lines.find("456"), std::string::npos);
}

TEST(WindowsTest, ALivePeriodEndsWithTheCodeStillWorking) {
  auto view = std::make_shared<FakeView>();
  Starter starter;
  starter.report = true;
  Windows windows(view, {.startIndicator = starter.Get()});
  windows.ShowCode("987654321");
  windows.ShowIndicator(
      "Ann", [] {}, [] { FAIL() << "on_fail ran"; });
  EXPECT_EQ(windows.CurrentScreen(),
            (Screen{.Code = "987 654 321", .Status = "Connected", .Live = true}));

  windows.HideIndicator();
  // justEnded is set only on the screen made by hiding the bar; the next status clears it, as the
  // following comparison shows.
  EXPECT_EQ(windows.CurrentScreen(),
            (Screen{.Code = "987 654 321", .Status = "Connected", .justEnded = true}));
  windows.ShowStatus("The session has ended.");
  // After a live period this status text is replaced by one telling the user that the code can be
  // used again. Other texts, like the one below, pass through unchanged.
  EXPECT_EQ(windows.CurrentScreen(),
            (Screen{.Code = "987 654 321", .Status = "Session ended. Your code still works."}));
  windows.ShowStatus("Can't reach the server. Trying again...");
  EXPECT_EQ(windows.CurrentScreen().Status, "Can't reach the server. Trying again...");
  // One Show per call: the code, the bar going up, the bar going down and two statuses.
  EXPECT_EQ(view->Shown().size(), 5u);
}

// A view that calls back into Windows from Show: if Show ran under the
// lock, the call from the other thread could not get in.
TEST(WindowsTest, TheViewIsNeverCalledUnderTheLock) {
  auto view = std::make_shared<FakeView>();
  Starter starter;
  starter.report = true;
  Windows windows(view, {.startIndicator = starter.Get()});
  int calls = 0;
  view->on_show = [&] {
    ++calls;
    // The calls must come from a second thread that is waited for here, inside Show. ShowTransfer
    // is usable in this callback because it does not itself lead to a Show, which would recurse.
    auto other = std::async(std::launch::async, [&] {
      (void)windows.OwnRects();
      windows.ShowTransfer("file.txt");
      return windows.CurrentScreen();
    });
    ASSERT_EQ(other.wait_for(30s), std::future_status::ready) << "Show was called under the lock";
    other.get();
  };
  windows.ShowCode("123456789");
  windows.ShowStatus("hello");
  windows.ShowIndicator(
      "Ann", [] {}, [] {});
  windows.HideIndicator();
  // The code, the status, the bar shown and the bar hidden make four; the nested ShowTransfer
  // calls add none.
  EXPECT_EQ(calls, 4);
}

TEST(WindowsTest, ABarThatNeverReportsFailsWithinTheCallAndIsClosed) {
  LogCapture log;
  auto view = std::make_shared<FakeView>();
  Starter starter;  // never reports
  // With no report coming, ShowIndicator waits for startWait before giving up, so one millisecond
  // keeps the test quick.
  Windows windows(view, {.startIndicator = starter.Get(), .startWait = 1ms});
  bool failed = false;
  windows.ShowIndicator(
      "Ann", [] {}, [&] { failed = true; });
  // failed is read straight after the call with no waiting, so on_fail must have run before
  // ShowIndicator returned.
  EXPECT_TRUE(failed);
  EXPECT_EQ(starter.bar->closes, 1);
  EXPECT_NE(log.All().find("indicator is too slow to show, ending the session"), std::string::npos);
  EXPECT_FALSE(windows.CurrentScreen().Live);
  // A failed start leaves the status window alone: no live screen is shown and then taken back.
  EXPECT_TRUE(view->Shown().empty());

  // Late news from that bar changes nothing; it takes itself down.
  starter.started(true);
  // Had the late report revived the bar, this line would reach it as a text.
  windows.ShowTransfer("late");
  EXPECT_TRUE(starter.bar->texts.empty());
  EXPECT_TRUE(windows.OwnRects().empty());
}

TEST(WindowsTest, ABarThatCannotBeMadeFailsWithinTheCall) {
  struct Case {
    const char* name;
    bool with_starter;
  };
  // Two ways to have no bar: a starter that reports false, and no starter set at all. Both must
  // end in on_fail and the same log line. The view is null too, so Windows must cope without a
  // status window.
  for (const Case& c : {Case{"refused", true}, Case{"no starter", false}}) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Starter starter;
    starter.report = false;
    WindowsOptions options;
    if (c.with_starter) options.startIndicator = starter.Get();
    Windows windows(nullptr, std::move(options));
    bool failed = false;
    windows.ShowIndicator(
        "Ann", [] {}, [&] { failed = true; });
    EXPECT_TRUE(failed);
    EXPECT_NE(log.All().find("indicator could not be shown, ending the session"),
              std::string::npos);
    EXPECT_FALSE(windows.CurrentScreen().Live);
  }
}

TEST(WindowsTest, TransferLinesGoToTheBarUntilItIsHidden) {
  Starter starter;
  starter.report = true;
  Windows windows(nullptr, {.startIndicator = starter.Get()});
  windows.ShowTransfer("before");  // no bar yet
  windows.ShowIndicator(
      "\u200b", [] {}, [] {});
  EXPECT_EQ(starter.technician, "\u200b");
  windows.ShowTransfer("Sending report.pdf");
  // An empty line clears the transfer part: the text returns to the base sentence without the " |
  // " separator.
  windows.ShowTransfer("");
  windows.HideIndicator();
  windows.HideIndicator();  // nothing left to hide
  windows.ShowTransfer("after");

  const FakeBar& bar = *starter.bar;
  // Of four ShowTransfer calls only the two made while the bar was up arrive. "before" is not kept
  // and replayed when the bar appears.
  ASSERT_EQ(bar.texts.size(), 2u);
  EXPECT_EQ(bar.texts[0],
            "OVRIX Connect: A technician can see and control this PC | Sending report.pdf");
  EXPECT_EQ(bar.texts[1], "OVRIX Connect: A technician can see and control this PC");
  EXPECT_EQ(bar.text_limits[0], 500ms);
  // The second HideIndicator finds no bar, so Close and WaitGone each ran once. The limits checked
  // here, 500ms for a text and 2s for going away, are the defaults, as the options set neither.
  EXPECT_EQ(bar.closes, 1);
  ASSERT_EQ(bar.gone_limits.size(), 1u);
  EXPECT_EQ(bar.gone_limits[0], 2s);
}

TEST(WindowsTest, ABarSlowToGoIsLoggedAndLeftBehind) {
  LogCapture log;
  Starter starter;
  starter.report = true;
  // The fake says it is still up at once, so HideIndicator logs and returns; stopWait is just
  // passed on to WaitGone, here as 7ms.
  starter.bar->gone = false;
  Windows windows(nullptr, {.startIndicator = starter.Get(), .stopWait = 7ms});
  windows.ShowIndicator(
      "Ann", [] {}, [] {});
  windows.HideIndicator();
  EXPECT_NE(log.All().find("indicator is slow to close"), std::string::npos);
  EXPECT_EQ(starter.bar->gone_limits, std::vector<core::Clock::duration>{7ms});
}

TEST(WindowsTest, OwnRectsListsTheShownBarThenTheShownStatusWindow) {
  auto view = std::make_shared<FakeView>();
  Starter starter;
  starter.report = true;
  Windows windows(view, {.startIndicator = starter.Get()});
  // The view exists but has no rect, so it contributes nothing. Windows that are not shown are
  // left out rather than listed as empty rectangles.
  EXPECT_TRUE(windows.OwnRects().empty());

  view->rect = session::ScreenRect{.X = 450, .Y = 200, .W = 460, .H = 340};
  windows.ShowIndicator(
      "Ann", [] {}, [] {});
  // Set after the bar is up and still found, so OwnRects asks the views on each call instead of
  // remembering where they were.
  starter.bar->rect = session::ScreenRect{.X = 213, .Y = 0, .W = 940, .H = 32};
  auto rects = windows.OwnRects();
  ASSERT_EQ(rects.size(), 2u);
  EXPECT_EQ(rects[0].X, 213);
  EXPECT_EQ(rects[1].X, 450);

  view->rect.reset();  // minimised
  rects = windows.OwnRects();
  ASSERT_EQ(rects.size(), 1u);
  EXPECT_EQ(rects[0].W, 940);
}

// A dialog with a preset answer returns it at once. Without one, Answer blocks until Cancel sets
// the signal and then returns false, a refusal. If no cancel comes within 30 seconds it returns
// true, so the test fails instead of hanging.
class FakeConsent final : public ConsentDialog {
 public:
  explicit FakeConsent(std::optional<bool> answer) : answer_(answer) {}
  bool Answer() override {
    if (answer_) return *answer_;
    return !cancelled.WaitFor(30s);  // true only if nobody cancelled
  }
  void Cancel() override { cancelled.Set(); }
  core::Signal cancelled;

 private:
  std::optional<bool> answer_;
};

TEST(WindowsTest, ConsentAsksWithTheTextAndReturnsTheAnswer) {
  for (const bool elevated : {false, true}) {
    std::string asked;
    auto dialog = std::make_shared<FakeConsent>(true);
    Windows windows(nullptr, {.elevated = elevated, .openConsent = [&](const std::string& text) {
                                asked = text;
                                return core::Result<std::shared_ptr<ConsentDialog>>(dialog);
                              }});
    EXPECT_EQ(windows.Consent("Bob", "Acme"), true);
    EXPECT_EQ(asked, ConsentText("Bob", "Acme", elevated));
    // The test keeps its own reference to the dialog, so it can check that a cancel after the
    // answer no longer reaches it.
    windows.CancelConsent();  // answered already: nothing to close
    EXPECT_FALSE(dialog->cancelled.IsSet());
  }
}

TEST(WindowsTest, CancelConsentClosesTheOpenQuestionAsARefusal) {
  core::Signal opened;
  auto dialog = std::make_shared<FakeConsent>(std::nullopt);
  Windows windows(nullptr, {.openConsent = [&](const std::string&) {
                    opened.Set();
                    return core::Result<std::shared_ptr<ConsentDialog>>(dialog);
                  }});
  // A cancel with no question open must not stop a later one from opening, which the wait on
  // opened below confirms.
  windows.CancelConsent();  // nothing open yet
  auto answer = std::async(std::launch::async, [&] { return windows.Consent("Bob", ""); });
  // The signal is set inside the opener, before Windows has been given the dialog. A single cancel
  // sent now could come too early, hence the repeats every 10ms.
  ASSERT_TRUE(opened.WaitFor(30s));
  // The session repeats the cancel until Consent returns.
  while (answer.wait_for(10ms) != std::future_status::ready)
    windows.CancelConsent();
  EXPECT_EQ(answer.get(), false);
  EXPECT_TRUE(dialog->cancelled.IsSet());
}

TEST(WindowsTest, AConsentWindowThatCannotOpenIsAnError) {
  const core::Error err = core::Error::New("consent window: buttons could not be made");
  Windows windows(nullptr, {.openConsent = [&](const std::string&) {
                    return core::Result<std::shared_ptr<ConsentDialog>>(core::Fail(err));
                  }});
  auto answer = windows.Consent("Bob", "Acme");
  // Tests for an error, not for a refusal: a refusal would be a successful result holding false.
  // The opener's error comes back unchanged, and having no opener is an error as well.
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), err);
  EXPECT_FALSE(Windows(nullptr, {}).Consent("Bob", "Acme"));
}

// Ended returns the preset outcome without waiting: false when the notice ran out, true when it
// was cancelled, or an error. It records the limit it was given.
class FakeNotice final : public NoticeView {
 public:
  core::Result<bool> Ended(core::Clock::duration limit) override {
    limits.push_back(limit);
    if (during) during();
    return outcome;
  }
  void Close() override { ++closes; }
  std::optional<session::ScreenRect> ShownRect() override { return rect; }

  core::Result<bool> outcome = false;
  std::function<void()> during;  // runs while Notice waits
  std::vector<core::Clock::duration> limits;
  int closes = 0;
  std::optional<session::ScreenRect> rect;
};

// An opener that hands out one notice and records what it was asked.
struct NoticeOpenerFake {
  std::shared_ptr<FakeNotice> notice = std::make_shared<FakeNotice>();
  std::optional<core::Error> err;  // set: the notice cannot be shown
  std::vector<std::pair<std::string, core::Clock::duration>> asked;

  NoticeOpener Get() {
    return [this](const std::string& technician, core::Clock::duration duration) {
      // Recorded before the error check, so a refused request is remembered too.
      asked.emplace_back(technician, duration);
      if (err) return core::Result<std::shared_ptr<NoticeView>>(core::Fail(*err));
      return core::Result<std::shared_ptr<NoticeView>>(notice);
    };
  }
};

// The notice is an own window while it waits for its outcome, and only then;
// it is listed after the bar and the status window.
TEST(WindowsTest, NoticeGivesTheOutcomeAndIsAnOwnWindowWhileUp) {
  struct Case {
    const char* name;
    bool cancelled;
    core::Clock::duration grace;  // zero: the default
    core::Clock::duration want_limit;
  };
  // The limit for the notice to end is its duration plus the grace. With 10s, the default grace of
  // 2s gives 12s and a grace of 250ms gives 10250ms. A zero grace selects the default.
  const Case cases[] = {
      {"ran out", false, {}, 12s},
      {"cancelled", true, {}, 12s},
      {"own grace", false, 250ms, 10250ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto view = std::make_shared<FakeView>();
    view->rect = session::ScreenRect{.X = 450, .Y = 200, .W = 460, .H = 340};
    NoticeOpenerFake opener;
    opener.notice->outcome = c.cancelled;
    opener.notice->rect = session::ScreenRect{.X = 473, .Y = 200, .W = 420, .H = 170};
    Windows windows(view, {.openNotice = opener.Get(), .noticeGrace = c.grace});
    std::vector<session::ScreenRect> while_up;
    // Runs inside Ended, so Notice must not hold a lock that OwnRects needs while it waits.
    opener.notice->during = [&] { while_up = windows.OwnRects(); };

    auto got = windows.Notice("\x01Ann", 10s);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.cancelled);
    // The name goes as given: the window cleans it as it shows it.
    ASSERT_EQ(opener.asked.size(), 1u);
    EXPECT_EQ(opener.asked[0].first, "\x01Ann");
    EXPECT_EQ(opener.asked[0].second, 10s);
    EXPECT_EQ(opener.notice->limits, std::vector<core::Clock::duration>{c.want_limit});
    // A notice that ended by itself is not closed again, but it is dropped from the own windows.
    EXPECT_EQ(opener.notice->closes, 0);
    ASSERT_EQ(while_up.size(), 2u);
    EXPECT_EQ(while_up[0].X, 450);
    EXPECT_EQ(while_up[1].X, 473);
    const auto after = windows.OwnRects();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].X, 450);
  }
}

// A notice whose end cannot be told never counts as ran out: the caller gets
// an error and the notice is taken down.
TEST(WindowsTest, ANoticeThatDoesNotEndInTimeIsAnErrorAndIsTakenDown) {
  NoticeOpenerFake opener;
  // The wait itself fails here, so nothing is known about how the notice ended.
  opener.notice->outcome = core::Fail(core::ErrTimeout);
  opener.notice->rect = session::ScreenRect{.X = 1, .Y = 2, .W = 3, .H = 4};
  Windows windows(nullptr, {.openNotice = opener.Get()});
  auto got = windows.Notice("Ann", 10s);
  ASSERT_FALSE(got);
  // The cause stays recognisable through core::Is even though the message gains its own "notice
  // window" text.
  EXPECT_TRUE(core::Is(got.error(), core::ErrTimeout)) << got.error().Message();
  EXPECT_NE(got.error().Message().find("notice window: did not end in time"), std::string::npos);
  EXPECT_EQ(opener.notice->closes, 1);
  // The fake still has its rect, so the empty list shows that Windows let go of the notice on the
  // error path too.
  EXPECT_TRUE(windows.OwnRects().empty());
}

TEST(WindowsTest, ANoticeThatCannotBeShownIsAnError) {
  const core::Error err = core::Error::New("notice window: gtk: the window thread is not running");
  NoticeOpenerFake opener;
  opener.err = err;
  Windows windows(nullptr, {.openNotice = opener.Get()});
  auto got = windows.Notice("Ann", 10s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), err);
  // No limits recorded means Ended was never called: a notice that did not open is not waited for.
  EXPECT_TRUE(opener.notice->limits.empty());
  EXPECT_TRUE(windows.OwnRects().empty());

  // With no opener set, Notice returns its own error instead of calling an empty function.
  auto none = Windows(nullptr, {}).Notice("Ann", 10s);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "notice window: not available");
}

}  // namespace
}  // namespace ovrix::ui
