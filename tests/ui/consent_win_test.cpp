/*
 * Opens real consent windows on the desktop and checks their text, their focus and the answer each
 * way out gives. A test opens the window, finds its handle by searching the desktop, splits it
 * into children by their order and acts on them with window messages. Answer then yields the
 * decision and is the point by which the window must be gone. A captured log tells a refusal the
 * window took by itself from one forced after its limit.
 */
#include "ui/consent_win.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ui/text.h"
#include "ui/toolkit_win.h"
#include "window_testing_win.h"

namespace ovrix::ui {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::ChildrenOf;
using testing::Send;
using testing::TextOf;

// The consent window on screen: this process's always-on-top window of the
// agent's class. Null when there is none.
HWND FindConsent() {
  HWND found = nullptr;
  // Handing the last match back resumes the search behind it, so windows of the same class from
  // other processes, or not topmost, are stepped over.
  while ((found = FindWindowExW(nullptr, found, kWindowClass, nullptr)) != nullptr) {
    DWORD process = 0;
    GetWindowThreadProcessId(found, &process);
    if (process == GetCurrentProcessId() &&
        (GetWindowLongW(found, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0) {
      return found;
    }
  }
  return nullptr;
}

struct Parts {
  HWND window = nullptr;
  HWND message = nullptr;
  HWND allow = nullptr;
  HWND refuse = nullptr;
};

Parts PartsOf(HWND hwnd) {
  const std::vector<HWND> children = ChildrenOf(hwnd);
  EXPECT_EQ(children.size(), 3u);
  // The children are told apart by order alone. With any other count only window is set, which is
  // why callers assert on refuse before they use the rest.
  if (children.size() != 3) return {hwnd};
  return {hwnd, children[0], children[1], children[2]};
}

// A refusal the window took itself, not one Answer forced after its limit.
void ExpectNoForcedEnd(CapturedLog& log) {
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find("no answer in time"), std::string::npos) << line;
  }
}

TEST(ConsentWindowTest, AsksWithTheTextAndDontAllowFocused) {
  CapturedLog log;
  // The zero-width space in the name has to be gone from the message expected below.
  const std::string text = ConsentText("Dana\u200b Reyes", "Helpdesk Ltd", false);
  auto consent = OpenConsent(text);
  ASSERT_TRUE(consent) << consent.error().Message();
  const Parts p = PartsOf(FindConsent());
  ASSERT_NE(p.refuse, nullptr);

  EXPECT_EQ(TextOf(p.window), "OVRIX Connect");
  EXPECT_EQ(TextOf(p.message),
            "Dana Reyes from Helpdesk Ltd wants to see and control this PC.\r\n\r\nOnly allow "
            "this if you are expecting them.\r\n\r\nText you copy on this PC is shared with them "
            "during the session.\r\n\r\nLogin and admin prompts won't be visible to them.");
  EXPECT_EQ(TextOf(p.allow), "Allow");
  EXPECT_EQ(GetDlgCtrlID(p.allow), 101);
  EXPECT_EQ(TextOf(p.refuse), "Don't allow");
  EXPECT_EQ(GetDlgCtrlID(p.refuse), 102);
  EXPECT_EQ(GetWindowLongW(p.refuse, GWL_STYLE) & BS_TYPEMASK, BS_DEFPUSHBUTTON);
  EXPECT_EQ(GetWindowLongW(p.window, GWL_STYLE) & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX), 0);
  EXPECT_EQ(GetForegroundWindow(), p.window);
  GUITHREADINFO gui{};
  gui.cbSize = sizeof gui;
  // GetFocus would see only the calling thread's focus; this reads that of the thread owning the
  // window.
  ASSERT_NE(GetGUIThreadInfo(GetWindowThreadProcessId(p.window, nullptr), &gui), 0);
  EXPECT_EQ(gui.hwndFocus, p.refuse);
  auto saved = testing::SaveScreenshot(p.window, "consent");
  EXPECT_TRUE(saved) << saved.error().Message();

  Send(p.allow, BM_CLICK);
  EXPECT_TRUE((*consent)->Answer());
  EXPECT_EQ(IsWindow(p.window), 0);
  (*consent)->Cancel();  // harmless once answered
  ExpectNoForcedEnd(log);
}

TEST(ConsentWindowTest, EveryOtherWayOutRefuses) {
  struct Case {
    const char* name;
    core::Clock::duration limit;
    std::function<void(const Parts&, ConsentDialog&)> act;
  };
  const Case cases[] = {
      {"don't allow", kConsentWindowLimit,
       [](const Parts& p, ConsentDialog&) { Send(p.refuse, BM_CLICK); }},
      // Through the loop's keyboard handling, from the focused button.
      {"esc", kConsentWindowLimit,
       [](const Parts& p, ConsentDialog&) {
         // Posted, not sent: a sent message would go straight to the button's window procedure and
         // bypass the message loop.
         PostMessageW(p.refuse, WM_KEYDOWN, VK_ESCAPE, 0x00010001);
       }},
      {"enter on the default button", kConsentWindowLimit,
       [](const Parts& p, ConsentDialog&) {
         PostMessageW(p.refuse, WM_KEYDOWN, VK_RETURN, 0x001C0001);
       }},
      {"caption close", kConsentWindowLimit,
       [](const Parts& p, ConsentDialog&) { Send(p.window, WM_CLOSE); }},
      {"time limit", 200ms, [](const Parts&, ConsentDialog&) {}},
      {"cancel from another thread", kConsentWindowLimit,
       [](const Parts&, ConsentDialog& dialog) {
         // Joined at once, so Cancel has returned before the test asks for the answer.
         std::thread([&dialog] { dialog.Cancel(); }).join();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    auto consent = OpenConsent(ConsentText("", "", true), c.limit);
    ASSERT_TRUE(consent) << consent.error().Message();
    const Parts p = PartsOf(FindConsent());
    ASSERT_NE(p.refuse, nullptr);
    // With both names empty the message falls back to a general wording; the 38 characters
    // compared end right after "see a".
    EXPECT_EQ(TextOf(p.message).substr(0, 38), "A technician from OVRIX wants to see a");
    c.act(p, **consent);
    EXPECT_FALSE((*consent)->Answer());
    EXPECT_EQ(IsWindow(p.window), 0);
    ExpectNoForcedEnd(log);
  }
}

// The explicit length of 19 counts the NUL and the 14 characters behind it. Built from the literal
// alone, the string would end after "Dana" and hold no NUL to refuse.
TEST(ConsentWindowTest, AQuestionThatCannotSayWhoAsksIsNotShown) {
  // The toolkit cannot make a control whose text holds a NUL character.
  auto consent = OpenConsent(std::string("Dana\0 from Helpdesk", 19));
  ASSERT_FALSE(consent);
  EXPECT_EQ(consent.error().Message(), "consent window: the message could not be made");
  // The failed attempt must not leave a half-built window on screen.
  EXPECT_EQ(FindConsent(), nullptr);
}

}  // namespace
}  // namespace ovrix::ui
