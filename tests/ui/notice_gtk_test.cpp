// The notice before an unattended session under Xvfb, driven through
// Windows as the session drives it.
#include "ui/notice_gtk.h"

#include <X11/keysym.h>

#include <array>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "capture/testing/xvfb.h"
#include "core/signal.h"
#include "ui/gtk_testing.h"
#include "ui/own_x11.h"
#include "ui/text.h"
#include "ui/toolkit_gtk.h"
#include "ui/windows_gtk.h"

namespace ovrix::ui {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::OnGtk;
using testing::TextsIn;
using testing::WindowsOfClass;

class NoticeTest : public testing::GtkTest {
 protected:
  void TearDown() override { EXPECT_TRUE(Eventually(Gone)); }

  static GtkWidget* Shown() {
    auto found = WindowsOfClass("ovrix-notice");
    return found.size() == 1 ? found[0] : nullptr;
  }
  static bool Gone() {
    return OnGtk<bool>([] { return WindowsOfClass("ovrix-notice").empty(); });
  }
  // The notice's X window once the server shows it; 0 when it does not
  // within 20 s (or the call returned first).
  static unsigned long WaitShown(std::future<core::Result<bool>>& outcome) {
    testing::XClient x;
    unsigned long xid = 0;
    (void)Eventually([&] {
      xid = OnGtk<unsigned long>([] { return Shown() != nullptr ? gtk::XidOf(Shown()) : 0UL; });
      return (xid != 0 && x.GeometryOf(xid).viewable) ||
             outcome.wait_for(0s) == std::future_status::ready;
    });
    if (outcome.wait_for(0s) == std::future_status::ready && !(xid != 0)) {
      auto early = outcome.get();
      ADD_FAILURE() << "the notice ended before it was seen: "
                    << (early ? (*early ? "cancelled" : "ran out") : early.error().Message());
      return 0;
    }
    return xid != 0 && x.GeometryOf(xid).viewable ? xid : 0;
  }
};

TEST_F(NoticeTest, NamesTheTechnicianLeavesTheFocusAndIsAnOwnWindow) {
  testing::XClient x;
  // The person is typing in another program's window.
  const unsigned long typing = x.MakeWindow(0, 20, 500, 200, 120, /*managed=*/true);
  ASSERT_TRUE(Eventually([&] {
    if (x.Focus() != typing) x.Activate(typing);
    return x.Focus() == typing;
  }));

  auto windows = NewWindows(nullptr);
  auto outcome = std::async(std::launch::async, [&] {
    return windows->Notice(
        "\x01"
        "Ann",
        60s);
  });
  const unsigned long xid = WaitShown(outcome);
  ASSERT_NE(xid, 0UL);
  testing::FlushGtkEvents();

  struct Seen {
    std::string title;
    std::vector<std::string> texts;
  };
  const Seen seen = OnGtk<Seen>([] {
    GtkWindow* w = GTK_WINDOW(Shown());
    return Seen{gtk_window_get_title(w), TextsIn(GTK_WIDGET(w))};
  });
  EXPECT_EQ(seen.title, "OVRIX Connect");
  ASSERT_EQ(seen.texts.size(), 2u);
  // It counts down from 60 s; however long the test took to look, the text
  // is one of those, with the name cleaned.
  bool counted = false;
  for (int left = 60; left >= 1 && !counted; --left) {
    counted = seen.texts[0] == NoticeText("Ann", std::chrono::seconds(left));
  }
  EXPECT_TRUE(counted) << seen.texts[0];
  EXPECT_EQ(seen.texts[0].rfind("Ann will connect to this PC in ", 0), 0u) << seen.texts[0];
  EXPECT_EQ(seen.texts[1], "Cancel");
  // Kept above the others, which only a window manager does.
  if (!capture::testing::Xvfb::WindowManagerFromEnv().empty()) {
    EXPECT_TRUE(Eventually([] {
      return OnGtk<bool>([] {
        GdkWindow* gdk = gtk_widget_get_window(Shown());
        return gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ABOVE) != 0;
      });
    }));
  }
  // The keystrokes still go where they went.
  EXPECT_EQ(x.Focus(), typing);

  // An own window while up: listed for the viewer and found at its middle.
  const auto g = x.GeometryOf(xid);
  // Listed once Windows has it, a moment after it is on screen.
  std::vector<session::ScreenRect> rects;
  ASSERT_TRUE(Eventually([&] {
    rects = windows->OwnRects();
    return rects.size() == 1;
  }));
  EXPECT_LE(rects[0].X, g.x);
  EXPECT_LE(rects[0].Y, g.y);
  EXPECT_GE(rects[0].X + rects[0].W, g.x + g.w);
  EXPECT_GE(rects[0].Y + rects[0].H, g.y + g.h);
  EXPECT_TRUE(OwnWindowAt({g.x + g.w / 2, g.y + g.h / 2}, true));

  // The person presses Cancel.
  const auto [bx, by, bw, bh] = OnGtk<std::array<int, 4>>([] {
    GtkWidget* cancel = testing::ButtonIn(Shown(), "Cancel");
    int left = 0;
    int top = 0;
    gtk_widget_translate_coordinates(cancel, Shown(), 0, 0, &left, &top);
    return std::array{left, top, gtk_widget_get_allocated_width(cancel),
                      gtk_widget_get_allocated_height(cancel)};
  });
  x.Click(g.x + bx + bw / 2, g.y + by + bh / 2);
  ASSERT_EQ(outcome.wait_for(30s), std::future_status::ready);
  auto got = outcome.get();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(*got);
  EXPECT_TRUE(Eventually(Gone));
  EXPECT_TRUE(windows->OwnRects().empty());
  x.Destroy(typing);
}

TEST_F(NoticeTest, RunsOutAsNotCancelledAndGoes) {
  auto windows = NewWindows(nullptr);
  auto got = windows->Notice("Ann", 300ms);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(*got);
  EXPECT_TRUE(Gone());
  EXPECT_TRUE(windows->OwnRects().empty());
}

TEST_F(NoticeTest, EveryOtherWayOutCancels) {
  struct Case {
    const char* name;
    std::function<void(unsigned long xid)> act;
  };
  const Case cases[] = {
      {"cancel button",
       [](unsigned long) {
         OnGtk<bool>([] {
           gtk_button_clicked(GTK_BUTTON(testing::ButtonIn(Shown(), "Cancel")));
           return true;
         });
       }},
      // What the window's close button sends.
      {"close request", [](unsigned long xid) { testing::XClient().AskToClose(xid); }},
      {"escape",
       [](unsigned long xid) {
         testing::XClient x;
         // Once the person has clicked it, it has the keyboard.
         ASSERT_TRUE(Eventually([&] {
           if (x.Focus() != xid) x.Activate(xid);
           return x.Focus() == xid &&
                  OnGtk<bool>([] { return gtk_window_is_active(GTK_WINDOW(Shown())) != FALSE; });
         }));
         x.PressKey(XK_Escape);
       }},
      // Taken down by something else than its time running out.
      {"destroyed",
       [](unsigned long) {
         OnGtk<bool>([] {
           gtk_widget_destroy(Shown());
           return true;
         });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto windows = NewWindows(nullptr);
    auto outcome = std::async(std::launch::async, [&] { return windows->Notice("Ann", 60s); });
    const unsigned long xid = WaitShown(outcome);
    ASSERT_NE(xid, 0UL);
    c.act(xid);
    ASSERT_EQ(outcome.wait_for(30s), std::future_status::ready);
    auto got = outcome.get();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(*got);
    EXPECT_TRUE(Eventually(Gone));
  }
}

// The GTK thread is too busy to put the notice up in time: an error, and the
// notice that comes up later takes itself down.
TEST_F(NoticeTest, ANoticeThatCannotBeShownInTimeIsAnErrorAndNeverStays) {
  auto windows = NewWindows(nullptr);
  core::Signal release;
  ASSERT_TRUE(gtk::Post([&release] { (void)release.WaitFor(30s); }));
  auto got = windows->Notice("Ann", 60s);
  release.Set();
  ASSERT_FALSE(got);
  EXPECT_TRUE(core::Is(got.error(), core::ErrTimeout)) << got.error().Message();
  EXPECT_EQ(got.error().Message().rfind("notice window: ", 0), 0u) << got.error().Message();
  testing::FlushGtkEvents();
  EXPECT_TRUE(Gone());
  EXPECT_TRUE(windows->OwnRects().empty());
}

}  // namespace
}  // namespace ovrix::ui
