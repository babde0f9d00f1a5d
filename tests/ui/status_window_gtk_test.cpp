// The status window, the alert box and the own-window queries under Xvfb.
#include <X11/keysym.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "capture/testing/painter.h"
#include "capture/testing/xvfb.h"
#include "ui/app_window_gtk.h"
#include "ui/gtk_testing.h"
#include "ui/own_x11.h"
#include "ui/toolkit_gtk.h"

namespace ovrix::ui {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::OnGtk;
using testing::TextsIn;
using testing::WindowsOfClass;

class StatusWindowTest : public testing::GtkTest {
 protected:
  void TearDown() override {
    if (window_) window_->Close();
    EXPECT_TRUE(Eventually(
        [] { return OnGtk<bool>([] { return WindowsOfClass("ovrix-status").empty(); }); }));
  }

  // Opens the test's window; a failure fails the test.
  std::shared_ptr<AppWindow> Open(bool show = true, ShowCmd cmd = {}) {
    auto window = AppWindow::Open(show, std::move(cmd));
    EXPECT_TRUE(window) << window.error().Message();
    if (window) window_ = *window;
    return window_;
  }

  // The texts of the one status window, in order; empty without one.
  static std::vector<std::string> Texts() {
    return OnGtk<std::vector<std::string>>([] {
      auto windows = WindowsOfClass("ovrix-status");
      return windows.size() == 1 ? TextsIn(windows[0]) : std::vector<std::string>{};
    });
  }

  static unsigned long Xid() {
    return OnGtk<unsigned long>([] {
      auto windows = WindowsOfClass("ovrix-status");
      return windows.size() == 1 ? gtk::XidOf(windows[0]) : 0UL;
    });
  }

  std::shared_ptr<AppWindow> window_;
};

std::vector<std::string> texts(const std::string& label, const std::string& code,
                               const std::string& hint, const std::string& status) {
  return {"OVRIX Connect", label, code, hint, status, "Close"};
}

TEST_F(StatusWindowTest, ShowsTheCodeWithItsWarningOnlyWhileThereIsOne) {
  auto window = Open();
  ASSERT_TRUE(window);
  EXPECT_EQ(
      OnGtk<std::string>([] {
        return std::string(gtk_window_get_title(GTK_WINDOW(WindowsOfClass("ovrix-status")[0])));
      }),
      "OVRIX Connect");
  EXPECT_EQ(Texts(), texts("", "", "", "Connecting to OVRIX"));

  window->Show(Screen{.Code = "123 456 789", .Status = "Waiting for your technician"});
  const auto with_code =
      texts("Your code", "123 456 789", "Give this code only to someone you trust.",
            "Waiting for your technician");
  EXPECT_TRUE(Eventually([&] { return Texts() == with_code; }))
      << ::testing::PrintToString(Texts());

  window->Show(Screen{.Status = "Session ended. You can close this window."});
  const auto without = texts("", "", "", "Session ended. You can close this window.");
  EXPECT_TRUE(Eventually([&] { return Texts() == without; })) << ::testing::PrintToString(Texts());

  // The code in large bold type, larger than the status line.
  const auto [code_bold, code_bigger] = OnGtk<std::pair<bool, bool>>([] {
    GtkWidget* w = WindowsOfClass("ovrix-status")[0];
    auto font = [](GtkWidget* label) {
      PangoFontDescription* desc = nullptr;
      GtkStyleContext* style = gtk_widget_get_style_context(label);
      gtk_style_context_get(style, gtk_style_context_get_state(style), "font", &desc, nullptr);
      const auto got =
          std::pair{pango_font_description_get_weight(desc), pango_font_description_get_size(desc)};
      pango_font_description_free(desc);
      return got;
    };
    const auto code = font(testing::NamedIn(w, "ovrix-code"));
    const auto title = font(testing::NamedIn(w, "ovrix-title"));
    return std::pair{code.first >= PANGO_WEIGHT_BOLD, code.second > title.second};
  });
  EXPECT_TRUE(code_bold);
  EXPECT_TRUE(code_bigger);
}

// Screens come from the session's loop and the streaming thread; one that
// was overtaken on its way must not replace the newer one.
TEST_F(StatusWindowTest, AnOvertakenScreenChangesNothing) {
  auto window = Open();
  ASSERT_TRUE(window);
  window->Show(Screen{.Status = "Newer", .Seq = 8});
  window->Show(Screen{.Status = "Older", .Seq = 7});
  const auto newer = texts("", "", "", "Newer");
  EXPECT_TRUE(Eventually([&] { return Texts() == newer; })) << ::testing::PrintToString(Texts());
  EXPECT_EQ(Texts(), newer);  // every repaint asked for has run by now
  window->Show(Screen{.Status = "Newest", .Seq = 9});
  EXPECT_TRUE(Eventually([&] { return Texts() == texts("", "", "", "Newest"); }));
}

TEST_F(StatusWindowTest, OpensCentredAndReportsItsRectangleWhileShown) {
  auto window = Open();
  ASSERT_TRUE(window);
  const unsigned long xid = Xid();
  ASSERT_NE(xid, 0UL);
  const session::ScreenRect want{.X = (1366 - 444) / 2, .Y = 200, .W = 444, .H = 290};
  testing::XClient x;
  // The window manager's frame, if one runs: its edges count.
  const auto frame = [&] {
    auto edges = x.Longs(xid, "_NET_FRAME_EXTENTS");
    return edges.size() == 4 ? edges : std::vector<long>{0, 0, 0, 0};
  };
  std::optional<session::ScreenRect> rect;
  // Where the window was put, frame and all.
  ASSERT_TRUE(Eventually([&] {
    rect = window->ShownRect();
    return rect && rect->X == want.X && rect->Y == want.Y;
  }));
  const auto edges = frame();
  EXPECT_EQ(rect->W, want.W + edges[0] + edges[1]);
  EXPECT_EQ(rect->H, want.H + edges[2] + edges[3]);

  // Another frame counts as given; an iconic window does not count.
  const auto client = x.GeometryOf(xid);
  x.SetLongs(xid, "_NET_FRAME_EXTENTS", "CARDINAL", {2, 3, 20, 4});
  rect = window->ShownRect();
  ASSERT_TRUE(rect);
  EXPECT_EQ(rect->X, client.x - 2);
  EXPECT_EQ(rect->Y, client.y - 20);
  EXPECT_EQ(rect->W, want.W + 5);
  EXPECT_EQ(rect->H, want.H + 24);
  x.SetLongs(xid, "WM_STATE", "WM_STATE", {3, 0});
  EXPECT_FALSE(window->ShownRect());
}

TEST_F(StatusWindowTest, AHiddenWindowHasNoRectangle) {
  auto window = Open(/*show=*/false);
  ASSERT_TRUE(window);
  EXPECT_NE(Xid(), 0UL);
  EXPECT_FALSE(window->ShownRect());
}

TEST_F(StatusWindowTest, TheFirstCloseAsksAndTheSecondDestroys) {
  auto window = Open();
  ASSERT_TRUE(window);
  const auto close = [] {
    OnGtk<bool>([] {
      auto windows = WindowsOfClass("ovrix-status");
      if (windows.empty()) return false;
      gtk_window_close(GTK_WINDOW(windows[0]));
      return true;
    });
  };
  // As the window manager's close button does (delivered asynchronously).
  close();
  ASSERT_TRUE(window->Closed().WaitFor(20s));
  EXPECT_EQ(Texts(), texts("", "", "", "Closing…"));
  EXPECT_FALSE(OnGtk<bool>([] {
    return gtk_widget_get_sensitive(
               testing::ButtonIn(WindowsOfClass("ovrix-status")[0], "Close")) != FALSE;
  }));

  // Later screens no longer overwrite the status line.
  window->Show(Screen{.Code = "111 222 333", .Status = "Connected"});
  EXPECT_TRUE(Eventually([] { return Texts().at(2) == "111 222 333"; }));
  EXPECT_EQ(Texts().at(4), "Closing…");

  close();
  EXPECT_TRUE(Eventually(
      [] { return OnGtk<bool>([] { return WindowsOfClass("ovrix-status").empty(); }); }));
}

TEST_F(StatusWindowTest, TheCloseButtonAsksToo) {
  auto window = Open();
  ASSERT_TRUE(window);
  OnGtk<bool>([] {
    gtk_button_clicked(GTK_BUTTON(testing::ButtonIn(WindowsOfClass("ovrix-status")[0], "Close")));
    return true;
  });
  EXPECT_TRUE(window->Closed().IsSet());
  window->Close();
  EXPECT_TRUE(OnGtk<bool>([] { return WindowsOfClass("ovrix-status").empty(); }));
}

TEST_F(StatusWindowTest, GoingLiveMinimisesWithoutActivatingAndTheEndShowsItAgain) {
  auto cmds = std::make_shared<std::vector<int>>();  // GTK thread only
  auto window = Open(true, [cmds](int cmd) { cmds->push_back(cmd); });
  ASSERT_TRUE(window);
  const auto seen = [cmds] { return OnGtk<std::vector<int>>([cmds] { return *cmds; }); };

  window->Show(Screen{.Status = "Connected", .Live = true});
  EXPECT_TRUE(Eventually([&] { return seen() == std::vector<int>{kShowMinNoActive}; }));
  window->Show(Screen{.Status = "Connected.", .Live = true});
  EXPECT_TRUE(Eventually([&] { return Texts().at(4) == "Connected."; }));
  window->Show(Screen{.Status = "Ended", .Live = false});
  EXPECT_TRUE(Eventually([&] {
    return seen() == std::vector<int>{kShowMinNoActive, kShowNoActivate};
  }));
  // Every live period ends with the window shown again.
  window->Show(Screen{.Status = "Again", .Live = true});
  EXPECT_TRUE(Eventually([&] { return seen().size() == 3; }));
  window->Show(Screen{.Status = "Over", .Live = false});
  EXPECT_TRUE(Eventually([&] {
    return seen() ==
           std::vector<int>{kShowMinNoActive, kShowNoActivate, kShowMinNoActive, kShowNoActivate};
  }));

  // X11 cannot keep windows out of the picture: said once in the log.
  const std::string log = Log();
  const std::string note =
      "this Windows can't keep the OVRIX Connect windows out of the technician's picture";
  const auto first = log.find(note);
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(log.find(note, first + 1), std::string::npos);
}

TEST_F(StatusWindowTest, TheDefaultShowCommandLogsWhatItDid) {
  auto window = Open();
  ASSERT_TRUE(window);
  window->Show(Screen{.Status = "Connected", .Live = true});
  if (capture::testing::Xvfb::WindowManagerFromEnv().empty()) {
    // Without a window manager nothing minimises a window, and that is said.
    EXPECT_TRUE(Eventually([] {
      return Log().find(
                 "app window: minimise did not take, ShowWindow(6) returned 1, now iconic=false") !=
             std::string::npos;
    }));
  } else {
    // A window manager minimises it (IconicState in WM_STATE).
    testing::XClient x;
    const unsigned long xid = Xid();
    EXPECT_TRUE(Eventually([&] {
      const auto state = x.Longs(xid, "WM_STATE");
      return !state.empty() && state[0] == 3;
    }));
  }
  EXPECT_NE(Log().find("app window: ShowWindow(7) returned 1 (was visible: true), now iconic="),
            std::string::npos);
  window->Show(Screen{.Status = "Ended"});
  EXPECT_TRUE(Eventually(
      [] { return Log().find("app window: ShowWindow(4) returned") != std::string::npos; }));
}

TEST_F(StatusWindowTest, ASecondCopysRequestRaisesWhenIdleAndAsksForAttentionWhenLive) {
  if (!capture::testing::Xvfb::WindowManagerFromEnv().empty()) {
    GTEST_SKIP() << "under a window manager the raised window does not get the focus (known)";
  }
  auto window = Open(true, [](int) {});
  ASSERT_TRUE(window);
  const unsigned long xid = Xid();
  testing::XClient x;
  // The person is busy in another program's window.
  const unsigned long other = x.MakeWindow(0, 1100, 500, 100, 100, /*managed=*/true);
  ASSERT_TRUE(Eventually([&] { return x.GeometryOf(other).viewable; }));
  x.Activate(other);
  ASSERT_TRUE(Eventually([&] { return x.Focus() == other; }));
  window->ComeForward();
  EXPECT_TRUE(Eventually([&] { return x.Focus() == xid; }));

  window->Show(Screen{.Status = "Connected", .Live = true});
  x.Activate(other);
  ASSERT_TRUE(Eventually([&] { return x.Focus() == other; }));
  window->ComeForward();
  const auto urgent = [] {
    return OnGtk<bool>([] {
      return gtk_window_get_urgency_hint(GTK_WINDOW(WindowsOfClass("ovrix-status")[0])) != FALSE;
    });
  };
  EXPECT_TRUE(Eventually(urgent));
  EXPECT_NE(x.Focus(), xid);
}

TEST_F(StatusWindowTest, OwnWindowQueriesKnowTheAgentsWindows) {
  auto window = Open();
  ASSERT_TRUE(window);
  const unsigned long xid = Xid();
  auto painter = capture::testing::Painter::Connect(DisplayName());
  ASSERT_TRUE(painter);
  (*painter)->ShowWindow(0, 600, 100, 100, 0x00ff00);  // another program's window
  testing::XClient x;
  ASSERT_TRUE(Eventually([&] { return x.GeometryOf(xid).viewable; }));

  x.Move(50, 650);
  EXPECT_TRUE(OwnWindowAt({600, 300}, true));    // the point is over the status window
  EXPECT_FALSE(OwnWindowAt({600, 300}, false));  // only the pointer counts
  EXPECT_FALSE(OwnWindowAt({1300, 700}, true));  // the bare desktop
  x.Move(600, 300);
  EXPECT_TRUE(OwnWindowAt({50, 650}, false));
  EXPECT_TRUE(OwnWindowAt({50, 650}, true));  // not there, but under the pointer

  // The person moves between the agent's window and another program's.
  const unsigned long other = x.MakeWindow(0, 1100, 500, 100, 100, /*managed=*/true);
  ASSERT_TRUE(Eventually([&] { return x.GeometryOf(other).viewable; }));
  x.Activate(xid);
  EXPECT_TRUE(Eventually([] { return OwnForeground(); }));
  x.Activate(other);
  EXPECT_TRUE(Eventually([] { return !OwnForeground(); }));
  x.Destroy(other);
}

// Frames as a reparenting window manager makes them, around a client of
// the agent's or of another program. Only the client (the window with
// WM_STATE) says whose the window is; the frame and its decorations belong
// to the window manager, whatever they carry.
class OwnWindowTest : public testing::GtkTest {};

TEST_F(OwnWindowTest, TheClientInsideAFrameDecides) {
  const long ours = getpid();
  constexpr long kOther = 1;
  constexpr long kNone = 0;
  struct Case {
    const char* name;
    long frame_pid;       // on the frame; kNone for no _NET_WM_PID
    long decoration_pid;  // on a decoration stacked first inside the frame
    long client_pid;
    bool want;
  };
  const Case cases[] = {
      {"plain frame around ours", kNone, kNone, ours, true},
      {"frame marked by the manager around ours", kOther, kNone, ours, true},
      {"decoration marked by the manager around ours", kNone, kOther, ours, true},
      {"frame marked as ours around another's", ours, kNone, kOther, false},
      {"decoration marked as ours around another's", kNone, ours, kOther, false},
      {"plain frame around another's", kNone, kNone, kOther, false},
  };
  testing::XClient x;
  x.Move(1300, 700);  // the pointer over the bare desktop
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const unsigned long frame = x.MakeWindow(0, 700, 380, 120, 140);
    const unsigned long decoration = x.MakeWindow(frame, 0, 0, 120, 20);
    const unsigned long client = x.MakeWindow(frame, 0, 20, 120, 120);
    if (c.frame_pid != kNone) x.SetLongs(frame, "_NET_WM_PID", "CARDINAL", {c.frame_pid});
    if (c.decoration_pid != kNone) {
      x.SetLongs(decoration, "_NET_WM_PID", "CARDINAL", {c.decoration_pid});
    }
    x.SetLongs(client, "_NET_WM_PID", "CARDINAL", {c.client_pid});
    x.SetLongs(client, "WM_STATE", "WM_STATE", {1, 0});
    x.SetLongs(x.Root(), "_NET_ACTIVE_WINDOW", "WINDOW", {static_cast<long>(client)});

    EXPECT_EQ(OwnWindowAt({760, 450}, true), c.want);  // over the client
    EXPECT_EQ(OwnWindowAt({760, 390}, true), c.want);  // over the decoration
    EXPECT_EQ(OwnForeground(), c.want);
    x.Destroy(frame);
  }
  x.SetLongs(x.Root(), "_NET_ACTIVE_WINDOW", "WINDOW", {0});
}

TEST_F(StatusWindowTest, AlertWaitsUntilDismissed) {
  auto shown = std::async(std::launch::async, [] { Alert("It can't run.\nTry again."); });
  const auto find = [] {
    GtkWidget* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* w = all; w != nullptr; w = w->next) {
      if (GTK_IS_MESSAGE_DIALOG(w->data)) found = GTK_WIDGET(w->data);
    }
    g_list_free(all);
    return found;
  };
  ASSERT_TRUE(Eventually([&] { return OnGtk<bool>([&] { return find() != nullptr; }); }));
  const auto [title, shown_texts] = OnGtk<std::pair<std::string, std::vector<std::string>>>([&] {
    GtkWidget* box = find();
    return std::pair{std::string(gtk_window_get_title(GTK_WINDOW(box))), TextsIn(box)};
  });
  EXPECT_EQ(title, "OVRIX Connect");
  EXPECT_NE(std::find(shown_texts.begin(), shown_texts.end(), "It can't run.\nTry again."),
            shown_texts.end());
  EXPECT_NE(shown.wait_for(100ms), std::future_status::ready);
  OnGtk<bool>([&] {
    gtk_dialog_response(GTK_DIALOG(find()), GTK_RESPONSE_OK);
    return true;
  });
  EXPECT_EQ(shown.wait_for(30s), std::future_status::ready);
}

}  // namespace
}  // namespace ovrix::ui
