// The Windows start-up with its Win32 windows, the session and a fake
// network: the code on the status window, the consent window answered, the
// indicator bar's End, and the person closing the window.
#include "app/startup_win.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agentlog/dir.h"
#include "capture/capture.h"
#include "session/fake_rtc.h"
#include "session/session_fakes.h"
#include "ui/text.h"
#include "ui/toolkit_win.h"
#include "window_testing_win.h"

namespace ovrix::app {
namespace {

using namespace std::chrono_literals;
using protocol::Signal;
using session::testing::FakeAPI;
using session::testing::FakeDataChannel;
using session::testing::FakeSignaller;
using session::testing::Hello;
using ui::testing::ChildrenOf;
using ui::testing::kLimit;
using ui::testing::Send;
using ui::testing::TextOf;

// The first top-level window of this process, of the agent's class, that has
// a child control showing text; null when none does by the time limit.
HWND WaitForWindowWith(const std::string& text) {
  // The window is made on the program's own thread, so it is polled for. The steady clock keeps
  // the limit right when the wall clock is set.
  const auto until = std::chrono::steady_clock::now() + kLimit;
  while (std::chrono::steady_clock::now() < until) {
    HWND found = nullptr;
    // Passing the last hit back in makes the search go on behind it; null starts at the first
    // window, and a null result ends this round.
    while ((found = FindWindowExW(nullptr, found, ui::kWindowClass, nullptr)) != nullptr) {
      DWORD process = 0;
      GetWindowThreadProcessId(found, &process);
      // Another process may have windows of the same class open; they must not be taken for ours.
      if (process != GetCurrentProcessId()) continue;
      for (HWND child : ChildrenOf(found)) {
        if (TextOf(child) == text) return found;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  return nullptr;
}

// The child control of window that shows text.
HWND ChildWith(HWND window, const std::string& text) {
  // The text must match exactly, and the first child that fits wins.
  for (HWND child : ChildrenOf(window)) {
    if (TextOf(child) == text) return child;
  }
  return nullptr;
}

bool WaitSent(FakeSignaller& sig, const std::function<bool(const Signal&)>& pred) {
  // The predicate runs over the whole list of sent signals, so one sent before this call counts
  // too.
  return sig.sent.WaitUntil(
      [&](const std::vector<Signal>& sent) { return std::any_of(sent.begin(), sent.end(), pred); });
}

std::function<bool(const Signal&)> OfType(std::string type) {
  // The type is captured by value, so the predicate stays valid after this function has returned.
  return [type](const Signal& m) { return m.Type == type; };
}

// What the log file holds from offset on.
std::string LogFrom(std::streamoff offset) {
  const core::Result<std::string> dir = agentlog::Dir();
  if (!dir) return {};
  std::ifstream in(*dir + "\\agent.log", std::ios::binary);
  // Skipping to offset leaves out what earlier runs wrote to the same file.
  in.seekg(offset);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::streamoff LogSize() {
  const core::Result<std::string> dir = agentlog::Dir();
  if (!dir) return 0;
  // Opened at its end, the file gives its size as the read position. A file that cannot be opened
  // counts as 0, so LogFrom then reads from the start.
  std::ifstream in(*dir + "\\agent.log", std::ios::binary | std::ios::ate);
  return in ? static_cast<std::streamoff>(in.tellg()) : 0;
}

TEST(StartupWinTest, ASessionRunsInTheWin32WindowsUntilThePersonClosesThem) {
  auto sig = std::make_shared<FakeSignaller>();
  auto api = std::make_shared<FakeAPI>();
  Platform platform = WindowsPlatform(
      {.dial = [sig](const std::string&) -> core::Result<std::shared_ptr<session::Signaller>> {
         return sig;
       },
       .newAPI = [api]() -> core::Result<std::shared_ptr<rtc::API>> { return api; }});
  // The picture is not what this test is about: the desktop counts as locked.
  platform.makeConfig = [make = platform.makeConfig](const std::shared_ptr<ui::Windows>& w) {
    // make is a copy taken before makeConfig was replaced, so this calls the platform's own
    // function and not itself. Only Open is swapped; the rest of the config stays real.
    session::Config cfg = make(w);
    cfg.Open = [](int) -> core::Result<std::unique_ptr<capture::Capturer>> {
      return core::Fail(core::Errorf("test: {}", capture::ErrDesktopUnavailable));
    };
    return cfg;
  };
  const std::streamoff logStart = LogSize();

  // The future hands over the exit code and can be waited on with a time limit, which join cannot.
  std::promise<int> ended;
  std::future<int> status = ended.get_future();
  std::thread program([&] {
    char name[] = "ocagent";
    char* argv[] = {name, nullptr};
    ended.set_value(
        Main(1, argv, {.server = "https://agent.test", .stamp = "startup-test"}, platform));
  });

  // The session gets the code as nine plain digits; the window shows them in groups of three, and
  // that is the text searched for.
  sig->Deliver(Hello("123456789"));
  const HWND status_window = WaitForWindowWith("123 456 789");
  ASSERT_NE(status_window, nullptr) << "no status window with the code";
  EXPECT_EQ(ChildWith(status_window, ui::kStatusWaiting) != nullptr, true);
  // A window keeps the DPI awareness it was created with, so asking now still tells whether
  // awareness was set first.
  EXPECT_EQ(GetAwarenessFromDpiAwarenessContext(GetWindowDpiAwarenessContext(status_window)),
            DPI_AWARENESS_PER_MONITOR_AWARE)
      << "the window was made before the process was DPI aware";

  sig->Deliver(Signal{.Type = "peer-joined", .Technician = "Ann", .Viewer = "v1"});
  const HWND consent = WaitForWindowWith("Allow");
  ASSERT_NE(consent, nullptr) << "no consent window";
  Send(ChildWith(consent, "Allow"), BM_CLICK);
  // The viewer may only go on once consent has gone out, so the offer is held back until then.
  ASSERT_TRUE(WaitSent(*sig, OfType("accepted")));

  sig->Deliver(Signal{.Type = "offer", .SDP = "offer-1", .Viewer = "v1"});
  ASSERT_TRUE(WaitSent(*sig, OfType("answer")));
  // Asked for only after the answer was sent, since the peer is made in the course of handling the
  // offer.
  session::testing::FakePeer* peer = api->Last();
  ASSERT_NE(peer, nullptr);
  // The test plays the viewer's side of the connection: it hands over a channel, opens it and
  // reports the peer as connected.
  auto control = std::make_shared<FakeDataChannel>("input");
  peer->on_channel(control);
  control->on_open();
  peer->on_state(rtc::PeerState::kConnected);

  const HWND bar = WaitForWindowWith("End");
  ASSERT_NE(bar, nullptr) << "no indicator bar";
  EXPECT_TRUE(ChildWith(bar, "OVRIX Connect: Ann can see and control this PC") != nullptr);
  Send(ChildWith(bar, "End"), BM_CLICK);
  // The message is checked along with the type, so that a rejection for another reason does not
  // pass.
  EXPECT_TRUE(WaitSent(*sig, [](const Signal& m) {
    return m.Type == "rejected" && m.Message == "The person at the PC ended the session.";
  }));

  Send(status_window, WM_CLOSE);
  ASSERT_EQ(status.wait_for(kLimit), std::future_status::ready) << "the program did not end";
  program.join();
  EXPECT_EQ(status.get(), 0);
  EXPECT_TRUE(WaitSent(*sig, OfType("leave")));

  // Read after the join, when the program's thread can write no more.
  const std::string log = LogFrom(logStart);
  const std::size_t banner = log.find("OVRIX Connect agent startup-test");
  const std::size_t closed = log.find("closed by the person at the PC");
  const std::size_t exiting = log.find("exiting");
  EXPECT_NE(banner, std::string::npos) << log;
  EXPECT_NE(closed, std::string::npos) << log;
  EXPECT_NE(exiting, std::string::npos) << log;
  // These are offsets into the log, so a smaller one means an earlier line: start, then the
  // session's end, then the exit.
  EXPECT_LT(banner, closed);
  EXPECT_LT(closed, exiting);
  EXPECT_EQ(log.find("123456789"), std::string::npos) << "the code was logged";
}

}  // namespace
}  // namespace ovrix::app
