// The indicator bar, the consent window and the file picker under Xvfb,
// driven through Windows as the session drives them.
#include <X11/keysym.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture/testing/painter.h"
#include "capture/testing/xvfb.h"
#include "core/signal.h"
#include "ui/app_window_gtk.h"
#include "ui/consent_gtk.h"
#include "ui/gtk_testing.h"
#include "ui/indicator_gtk.h"
#include "ui/own_x11.h"
#include "ui/pick_linux.h"
#include "ui/toolkit_gtk.h"
#include "ui/windows_gtk.h"

namespace ovrix::ui {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::OnGtk;
using testing::TextsIn;
using testing::WindowsOfClass;

class IndicatorTest : public testing::GtkTest {
 protected:
  void TearDown() override {
    EXPECT_TRUE(
        Eventually([] { return OnGtk<bool>([] { return WindowsOfClass("ovrix-bar").empty(); }); }));
  }

  static unsigned long BarXid() {
    return OnGtk<unsigned long>([] {
      auto bars = WindowsOfClass("ovrix-bar");
      return bars.size() == 1 ? gtk::XidOf(bars[0]) : 0UL;
    });
  }

  static std::string BarText() {
    return OnGtk<std::string>([] {
      auto bars = WindowsOfClass("ovrix-bar");
      if (bars.size() != 1) return std::string("(no bar)");
      return std::string(
          gtk_label_get_text(GTK_LABEL(testing::NamedIn(bars[0], "ovrix-bar-text"))));
    });
  }
};

struct Counter {
  std::atomic<int> calls{0};
  core::Signal called;
  std::function<void()> Fn() {
    return [this] {
      ++calls;
      called.Set();
    };
  }
};

TEST_F(IndicatorTest, HangsCentredFromTheTopOfThePrimaryMonitor) {
  struct Case {
    int monitor_width;  // 0: the server's own 1366-pixel screen
    testing::XClient::Geometry want;
  };
  const Case cases[] = {
      {0, {.x = 213, .y = 0, .w = 940, .h = 32}},
      {800, {.x = 1, .y = 0, .w = 798, .h = 32}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.monitor_width);
    auto painter = capture::testing::Painter::Connect(DisplayName());
    ASSERT_TRUE(painter);
    if (c.monitor_width != 0) {
      (*painter)->SetMonitor("narrow", 0, 0, c.monitor_width, 600, true, true);
    }
    auto windows = NewWindows(nullptr);
    Counter failed;
    windows->ShowIndicator(
        "Ann", [] {}, failed.Fn());
    EXPECT_EQ(failed.calls, 0);
    EXPECT_TRUE(windows->CurrentScreen().Live);

    const unsigned long xid = BarXid();
    ASSERT_NE(xid, 0UL);
    testing::XClient x;
    testing::XClient::Geometry g;
    ASSERT_TRUE(Eventually([&] {
      g = x.GeometryOf(xid);
      return g.viewable;
    }));
    EXPECT_EQ(g.x, c.want.x);
    EXPECT_EQ(g.y, c.want.y);
    EXPECT_EQ(g.w, c.want.w);
    EXPECT_EQ(g.h, c.want.h);
    // No window manager places it, lists it or gives it the focus.
    EXPECT_TRUE(g.override_redirect);
    EXPECT_EQ(
        OnGtk<std::vector<std::string>>([] { return TextsIn(WindowsOfClass("ovrix-bar")[0]); }),
        (std::vector<std::string>{"OVRIX Connect: Ann can see and control this PC", "End"}));

    const auto rects = windows->OwnRects();
    ASSERT_EQ(rects.size(), 1u);
    EXPECT_EQ(rects[0].X, c.want.x);
    EXPECT_EQ(rects[0].W, c.want.w);

    windows->HideIndicator();
    EXPECT_TRUE(OnGtk<bool>([] { return WindowsOfClass("ovrix-bar").empty(); }));
    EXPECT_FALSE(windows->CurrentScreen().Live);
    EXPECT_EQ(failed.calls, 0);
    if (c.monitor_width != 0) (*painter)->DeleteMonitor("narrow");
  }
}

TEST_F(IndicatorTest, EndCallsOnEndAndLeavesTheBarUp) {
  auto windows = NewWindows(nullptr);
  Counter ended;
  Counter failed;
  windows->ShowIndicator("Ann", ended.Fn(), failed.Fn());
  const unsigned long xid = BarXid();
  testing::XClient x;
  ASSERT_TRUE(Eventually([&] { return x.GeometryOf(xid).viewable; }));
  const auto g = x.GeometryOf(xid);
  // Where End is inside the bar, as laid out.
  const auto [bx, by, bw, bh] = OnGtk<std::array<int, 4>>([] {
    GtkWidget* bar = WindowsOfClass("ovrix-bar")[0];
    GtkWidget* end = testing::ButtonIn(bar, "End");
    int left = 0;
    int top = 0;
    gtk_widget_translate_coordinates(end, bar, 0, 0, &left, &top);
    return std::array{left, top, gtk_widget_get_allocated_width(end),
                      gtk_widget_get_allocated_height(end)};
  });
  EXPECT_GE(bh, 20);
  EXPECT_LE(by + bh, 32);  // End fits the bar
  x.Click(g.x + bx + bw / 2, g.y + by + bh / 2);
  ASSERT_TRUE(ended.called.WaitFor(20s));
  EXPECT_EQ(BarXid(), xid);  // still up: only the session takes it down
  windows->HideIndicator();
  EXPECT_EQ(ended.calls, 1);
  EXPECT_EQ(failed.calls, 0);
}

TEST_F(IndicatorTest, TransferLinesShowOnTheBar) {
  auto windows = NewWindows(nullptr);
  windows->ShowIndicator(
      "\u200b", [] {}, [] {});
  const std::string base = "OVRIX Connect: A technician can see and control this PC";
  EXPECT_EQ(BarText(), base);
  windows->ShowTransfer("Sending report.pdf (40%)");
  EXPECT_EQ(BarText(), base + " | Sending report.pdf (40%)");
  windows->ShowTransfer(std::string(200, 'x'));
  EXPECT_EQ(BarText(), base + " | " + std::string(120, 'x'));
  EXPECT_TRUE(OnGtk<bool>([] {
    GtkWidget* text = testing::NamedIn(WindowsOfClass("ovrix-bar")[0], "ovrix-bar-text");
    return pango_layout_is_ellipsized(gtk_label_get_layout(GTK_LABEL(text))) != FALSE;
  }));
  windows->ShowTransfer("");
  EXPECT_EQ(BarText(), base);
  windows->HideIndicator();
  windows->ShowTransfer("after");  // nothing to show it on
}

// Destroyed by nobody who asked: the window goes under the bar's feet (an X
// window destroyed by another program ends the whole GTK client instead, so
// the destruction comes from inside).
TEST_F(IndicatorTest, ABarThatGoesUnaskedReportsTheFailure) {
  auto windows = NewWindows(nullptr);
  Counter failed;
  windows->ShowIndicator(
      "Ann", [] {}, failed.Fn());
  ASSERT_NE(BarXid(), 0UL);
  OnGtk<bool>([] {
    gtk_widget_destroy(WindowsOfClass("ovrix-bar")[0]);
    return true;
  });
  ASSERT_TRUE(failed.called.WaitFor(20s));
  EXPECT_NE(Log().find("indicator stopped unasked, ending the session"), std::string::npos);
  windows->HideIndicator();
  EXPECT_EQ(failed.calls, 1);
}

// Another program asks the bar to close, as a window manager or a script
// would: the bar stays and the session goes on.
TEST_F(IndicatorTest, ADeleteRequestFromAnotherClientIsIgnored) {
  auto windows = NewWindows(nullptr);
  Counter failed;
  windows->ShowIndicator(
      "Ann", [] {}, failed.Fn());
  const unsigned long bar = BarXid();
  ASSERT_NE(bar, 0UL);

  testing::XClient x;
  x.AskToClose(bar);
  testing::FlushGtkEvents();
  EXPECT_EQ(BarXid(), bar);
  EXPECT_EQ(failed.calls, 0);
  EXPECT_EQ(Log().find("indicator stopped unasked"), std::string::npos);
  windows->HideIndicator();
  EXPECT_EQ(failed.calls, 0);
}

TEST_F(IndicatorTest, ABarTooLateToShowFailsAtOnceAndNeverStays) {
  Windows windows(nullptr, {.startIndicator = &StartIndicator, .startWait = 50ms});
  // The GTK thread is busy until released, so the bar cannot come up in time.
  core::Signal release;
  ASSERT_TRUE(gtk::Post([&release] { (void)release.WaitFor(30s); }));
  Counter failed;
  windows.ShowIndicator(
      "Ann", [] {}, failed.Fn());
  EXPECT_EQ(failed.calls, 1);
  EXPECT_FALSE(windows.CurrentScreen().Live);
  release.Set();
  EXPECT_TRUE(
      Eventually([] { return OnGtk<bool>([] { return WindowsOfClass("ovrix-bar").empty(); }); }));
  EXPECT_TRUE(windows.OwnRects().empty());
  EXPECT_EQ(failed.calls, 1);
}

class ConsentTest : public testing::GtkTest {
 protected:
  void TearDown() override {
    EXPECT_TRUE(Eventually(
        [] { return OnGtk<bool>([] { return WindowsOfClass("ovrix-consent").empty(); }); }));
  }

  static GtkWidget* Dialog() {
    auto found = WindowsOfClass("ovrix-consent");
    return found.size() == 1 ? found[0] : nullptr;
  }
};

TEST_F(ConsentTest, AsksWithTheTextAndDontAllowFocused) {
  auto windows = NewWindows(nullptr);
  auto answer = std::async(std::launch::async, [&] { return windows->Consent("Bob", "Acme"); });
  ASSERT_TRUE(Eventually([] { return OnGtk<bool>([] { return Dialog() != nullptr; }); }));
  struct Seen {
    std::string title;
    std::vector<std::string> texts;
    std::string focus;
    std::string fallback;
  };
  const Seen seen = OnGtk<Seen>([] {
    GtkWindow* dialog = GTK_WINDOW(Dialog());
    auto label = [](GtkWidget* w) {
      return w != nullptr && GTK_IS_BUTTON(w) ? std::string(gtk_button_get_label(GTK_BUTTON(w)))
                                              : std::string();
    };
    return Seen{gtk_window_get_title(dialog), TextsIn(GTK_WIDGET(dialog)),
                label(gtk_window_get_focus(dialog)), label(gtk_window_get_default_widget(dialog))};
  });
  EXPECT_EQ(seen.title, "OVRIX Connect");
  // X11 shows admin prompts in the picture, so the text never says otherwise.
  EXPECT_EQ(seen.texts,
            (std::vector<std::string>{ConsentText("Bob", "Acme", true), "Allow", "Don't allow"}));
  EXPECT_EQ(seen.texts[0].find("admin prompts"), std::string::npos);
  EXPECT_EQ(seen.focus, "Don't allow");
  EXPECT_EQ(seen.fallback, "Don't allow");

  OnGtk<bool>([] {
    gtk_button_clicked(GTK_BUTTON(testing::ButtonIn(Dialog(), "Allow")));
    return true;
  });
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(answer.get(), true);
}

TEST_F(ConsentTest, EveryOtherWayOutRefuses) {
  struct Case {
    const char* name;
    core::Clock::duration limit;
    std::function<void(Windows&, unsigned long xid)> act;
  };
  const auto click = [](const char* button) {
    return [button](Windows&, unsigned long) {
      OnGtk<bool>([button] {
        gtk_button_clicked(GTK_BUTTON(testing::ButtonIn(Dialog(), button)));
        return true;
      });
    };
  };
  const Case cases[] = {
      {"don't allow", 60s, click("Don't allow")},
      {"escape", 60s,
       [](Windows&, unsigned long xid) {
         testing::XClient x;
         // A window manager may keep the new window from the keyboard until
         // the person clicks it (a known difference from a bare server); it
         // is asked until it has managed the window.
         const bool wm = !capture::testing::Xvfb::WindowManagerFromEnv().empty();
         // The window has the keyboard, and GTK knows it.
         ASSERT_TRUE(Eventually([&] {
           if (wm && x.Focus() != xid) x.Activate(xid);
           return x.Focus() == xid &&
                  OnGtk<bool>([] { return gtk_window_is_active(GTK_WINDOW(Dialog())) != FALSE; });
         }));
         x.PressKey(XK_Escape);
       }},
      {"closed", 60s,
       [](Windows&, unsigned long) {
         OnGtk<bool>([] {
           gtk_window_close(GTK_WINDOW(Dialog()));
           return true;
         });
       }},
      {"time limit", 300ms, [](Windows&, unsigned long) {}},
      // Repeated until the window goes, as the session does: the window may
      // be on screen a moment before Consent knows it.
      {"cancelled", 60s,
       [](Windows& w, unsigned long) {
         EXPECT_TRUE(Eventually([&] {
           w.CancelConsent();
           return OnGtk<bool>([] { return Dialog() == nullptr; });
         }));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto windows = NewWindows(nullptr, {.consentLimit = c.limit});
    auto answer = std::async(std::launch::async, [&] { return windows->Consent("Bob", ""); });
    unsigned long xid = 0;
    ASSERT_TRUE(Eventually([&] {
      xid = OnGtk<unsigned long>([] { return Dialog() != nullptr ? gtk::XidOf(Dialog()) : 0UL; });
      return xid != 0 || answer.wait_for(0s) == std::future_status::ready;
    }));
    c.act(*windows, xid);
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    auto got = answer.get();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_FALSE(*got);
    EXPECT_TRUE(Eventually([] { return OnGtk<bool>([] { return Dialog() == nullptr; }); }));
  }
}

// The real chooser, in the picker program as the agent starts it, found and
// worked through the X server as the person at the PC would.
class PickFileTest : public testing::GtkTest {
 protected:
  static constexpr const char* kTitle = "Choose a file to send to ";

  static core::Result<std::string> Pick(std::stop_token token, const std::string& name) {
    return PickFile(OVRIX_PICKER, std::move(token), name);
  }
  // The chooser's client window once it is shown; 0 when it is not.
  static unsigned long Chooser(testing::XClient& x) { return x.WindowTitled(kTitle); }
};

TEST_F(PickFileTest, CancellingTheTokenClosesTheDialogWithoutAPath) {
  testing::XClient x;
  std::stop_source stop;
  auto picked = std::async(std::launch::async, [&] { return Pick(stop.get_token(), "\x01\x02"); });
  const std::unique_ptr<std::stop_source, void (*)(std::stop_source*)> close_at_end(
      &stop, [](std::stop_source* s) { s->request_stop(); });
  unsigned long chooser = 0;
  ASSERT_TRUE(Eventually([&] { return (chooser = Chooser(x)) != 0; }));
  EXPECT_EQ(x.TitleOf(chooser), "Choose a file to send to ");
  stop.request_stop();
  ASSERT_EQ(picked.wait_for(30s), std::future_status::ready);
  auto got = picked.get();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "");
  EXPECT_EQ(Chooser(x), 0UL);  // its process is gone, and its windows with it
}

TEST_F(PickFileTest, GivesTheChosenFileOrNothingOnCancel) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("ovrix-pick-" + std::to_string(getpid()) + ".txt"))
          .string();
  std::ofstream(path) << "hello";
  testing::XClient x;
  for (const bool choose : {true, false}) {
    SCOPED_TRACE(choose);
    std::stop_source stop;
    auto picked = std::async(std::launch::async, [&stop] { return Pick(stop.get_token(), "Bob"); });
    // However the case ends, the dialog goes before the future is waited for.
    const std::unique_ptr<std::stop_source, void (*)(std::stop_source*)> close_at_end(
        &stop, [](std::stop_source* s) { s->request_stop(); });
    unsigned long chooser = 0;
    ASSERT_TRUE(Eventually([&] { return (chooser = Chooser(x)) != 0; }));
    EXPECT_EQ(x.TitleOf(chooser), "Choose a file to send to Bob");
    x.Activate(chooser);
    ASSERT_TRUE(Eventually([&] { return x.FocusWithin(chooser); }));
    // Choosing: the person opens the location entry (Ctrl+L), types the path
    // over whatever it holds and opens it with Return; cancelling: Escape.
    // The chooser takes keys as meant only once it has settled after
    // showing, which cannot be seen from outside its process (keys that
    // come before go to its search), so the person tries again now and
    // then, as one would.
    for (int attempt = 0; attempt < 6 && picked.wait_for(0s) != std::future_status::ready;
         ++attempt) {
      if (choose) {
        x.PressKeys({XK_Control_L, XK_l});
        x.PressKeys({XK_Control_L, XK_a});
        x.Type(path);
        x.PressKey(XK_Return);
      } else {
        x.PressKey(XK_Escape);
      }
      (void)picked.wait_for(5s);
    }
    ASSERT_EQ(picked.wait_for(30s), std::future_status::ready);
    auto got = picked.get();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, choose ? path : "");
    EXPECT_EQ(Chooser(x), 0UL);
  }
  std::filesystem::remove(path);
}

// A chooser that does not answer at all (its process stopped dead, as by a
// huge folder or recent list that GTK reads on the chooser's one thread)
// holds none of the agent's windows: the bar still comes up in its time, the
// GTK thread answers, and withdrawing the request still ends the chooser.
TEST_F(PickFileTest, AStalledChooserHoldsNoneOfTheAgentsWindows) {
  testing::XClient x;
  std::stop_source stop;
  auto picked = std::async(std::launch::async, [&stop] { return Pick(stop.get_token(), "Ann"); });
  const std::unique_ptr<std::stop_source, void (*)(std::stop_source*)> close_at_end(
      &stop, [](std::stop_source* s) { s->request_stop(); });
  unsigned long chooser = 0;
  ASSERT_TRUE(Eventually([&] { return (chooser = Chooser(x)) != 0; }));
  const auto pid = x.Longs(chooser, "_NET_WM_PID");
  ASSERT_EQ(pid.size(), 1U);
  ASSERT_NE(pid[0], static_cast<long>(getpid()));  // not the agent's process
  // Stopped outside a server grab: GTK grabs the server for moments now and
  // then, and a process stopped inside one stops every client of the server,
  // the agent's too, which is not what a stalled chooser does. So when the
  // server stops answering, the chooser goes on a moment and is stopped again.
  bool stalled = false;
  for (int attempt = 0; attempt < 20 && !stalled; ++attempt) {
    ASSERT_EQ(kill(static_cast<pid_t>(pid[0]), SIGSTOP), 0);
    stalled = x.Answers(2s);
    if (!stalled) {
      ASSERT_EQ(kill(static_cast<pid_t>(pid[0]), SIGCONT), 0);
      std::this_thread::sleep_for(50ms);
    }
  }
  ASSERT_TRUE(stalled) << "the chooser was inside a server grab at every try";

  auto windows = NewWindows(nullptr);
  Counter failed;
  windows->ShowIndicator(
      "Ann", [] {}, failed.Fn());
  EXPECT_EQ(failed.calls.load(), 0) << testing::GtkTest::Log();
  EXPECT_EQ(OnGtk<std::size_t>([] { return WindowsOfClass("ovrix-bar").size(); }), 1U);
  windows->HideIndicator();

  // A stopped process ignores SIGTERM until it goes on; SIGKILL ends it.
  stop.request_stop();
  ASSERT_EQ(picked.wait_for(30s), std::future_status::ready);
  auto got = picked.get();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "");
  EXPECT_EQ(Chooser(x), 0UL);
}

// The agent's windows as the technician's clicks find them: the bar, the
// file chooser and a message box are the agent's, with or without a window
// manager's frames around them; another program's window is not.
TEST_F(PickFileTest, TheBarTheChooserAndAMessageBoxAreOwnWindows) {
  auto windows = NewWindows(nullptr);
  windows->ShowIndicator(
      "Ann", [] {}, [] {});
  std::stop_source stop;
  auto picked = std::async(std::launch::async,
                           [&stop] { return PickFile(OVRIX_PICKER, stop.get_token(), "Ann"); });
  auto alerted = std::async(std::launch::async, [&stop] { Alert("Look here.", stop.get_token()); });
  const std::unique_ptr<std::stop_source, void (*)(std::stop_source*)> close_at_end(
      &stop, [](std::stop_source* s) { s->request_stop(); });
  testing::XClient x;

  // Each shown window by its kind: its middle and its extent (the window
  // manager's frame included), in root coordinates, as the X server has them.
  // GDK takes a toplevel for viewable as soon as it asks for it to be mapped;
  // a window manager then places it (openbox centres the message box), so
  // the server is asked, and only once every window is viewable there and
  // has stayed where it is between two looks.
  struct Shown {
    std::string what;
    int x = 0;
    int y = 0;
    session::ScreenRect rect;
    bool operator==(const Shown& o) const {
      return what == o.what && x == o.x && y == o.y && rect.X == o.rect.X && rect.Y == o.rect.Y &&
             rect.W == o.rect.W && rect.H == o.rect.H;
    }
  };
  const auto shown = [&x] {
    auto found = OnGtk<std::vector<Shown>>([] {
      std::vector<Shown> mine;
      GList* all = gtk_window_list_toplevels();
      for (GList* w = all; w != nullptr; w = w->next) {
        GtkWidget* widget = GTK_WIDGET(w->data);
        GdkWindow* gdk = gtk_widget_get_window(widget);
        if (gdk == nullptr || !gdk_window_is_viewable(gdk)) continue;
        std::string what;
        if (GTK_IS_MESSAGE_DIALOG(widget)) what = "message box";
        if (gtk_style_context_has_class(gtk_widget_get_style_context(widget), "ovrix-bar"))
          what = "bar";
        if (what.empty()) continue;
        const auto rect = ShownRectOf(gtk::XidOf(widget));
        if (!rect) continue;
        int left = 0;
        int top = 0;
        gdk_window_get_origin(gdk, &left, &top);  // asks the server
        mine.push_back({what, left + gdk_window_get_width(gdk) / 2,
                        top + gdk_window_get_height(gdk) / 2, *rect});
      }
      g_list_free(all);
      return mine;
    });
    // The chooser is the picker program's window.
    if (const unsigned long chooser = x.WindowTitled("Choose a file to send to "); chooser != 0) {
      if (const auto rect = ShownRectOf(chooser)) {
        const auto g = x.GeometryOf(chooser);
        found.push_back({"chooser", g.x + g.w / 2, g.y + g.h / 2, *rect});
      }
    }
    return found;
  };
  std::vector<Shown> found;
  ASSERT_TRUE(Eventually([&] {
    auto now = shown();
    const bool settled = now.size() == 3 && now == found;
    found = std::move(now);
    return settled;
  }));
  const auto overlap = [](const session::ScreenRect& a, const session::ScreenRect& b) {
    return a.X < b.X + b.W && b.X < a.X + a.W && a.Y < b.Y + b.H && b.Y < a.Y + a.H;
  };
  // Another program's window, managed like any, where none of the agent's
  // windows is (its frame included, with room for the frame the window
  // manager gives it). The chooser can take most of the screen, so the
  // window is small and the place is searched for.
  constexpr int kSide = 80;
  constexpr int kFrameRoom = 32;
  std::optional<std::pair<int, int>> spot;
  for (int cy = 0; !spot && cy + kSide + kFrameRoom <= 768; cy += 8) {
    for (int cx = 0; !spot && cx + kSide + kFrameRoom <= 1366; cx += 8) {
      const session::ScreenRect room{
          .X = cx, .Y = cy, .W = kSide + kFrameRoom, .H = kSide + kFrameRoom};
      if (std::ranges::none_of(found, [&](const Shown& w) { return overlap(room, w.rect); })) {
        spot = std::pair{cx, cy};
      }
    }
  }
  ASSERT_TRUE(spot) << "no place on the screen is free of the agent's windows";
  const unsigned long other =
      x.MakeWindow(0, spot->first, spot->second, kSide, kSide, /*managed=*/true);
  ASSERT_TRUE(Eventually([&] { return ShownRectOf(other).has_value(); }));
  const auto g = x.GeometryOf(other);
  const session::ScreenRect other_rect = *ShownRectOf(other);
  for (const Shown& w : found) {
    SCOPED_TRACE(w.what);
    ASSERT_FALSE(overlap(other_rect, w.rect)) << "the other window landed on the agent's";
  }
  x.Move(g.x + kSide / 2,
         g.y + kSide / 2);  // the pointer on the other window: only the points count
  for (const Shown& w : found) {
    SCOPED_TRACE(w.what);
    // The chooser and the message box may overlap; both are the agent's.
    EXPECT_TRUE(OwnWindowAt({w.x, w.y}, true));
  }
  EXPECT_FALSE(OwnWindowAt({g.x + kSide / 2, g.y + kSide / 2}, true));
  x.Destroy(other);

  stop.request_stop();
  EXPECT_EQ(picked.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(alerted.wait_for(30s), std::future_status::ready);
  windows->HideIndicator();
  OnGtk<bool>([] {
    GList* all = gtk_window_list_toplevels();
    for (GList* w = all; w != nullptr; w = w->next) {
      if (GTK_IS_MESSAGE_DIALOG(w->data)) gtk_widget_destroy(GTK_WIDGET(w->data));
    }
    g_list_free(all);
    return true;
  });
}

}  // namespace
}  // namespace ovrix::ui
