/*
 * Creates a real popup at a fixed place and asks the ownership queries about it, its button, the
 * desktop window, screen points and the foreground. The tests share the desktop's real cursor and
 * foreground window, so their results depend on nothing else taking the front or moving the mouse
 * meanwhile.
 */
#include "ui/own_win.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <optional>

#include "ui/toolkit_win.h"

namespace ovrix::ui {
namespace {

// Left, top, right, bottom: the window is 200 wide and 100 high.
constexpr RECT kAt{100, 120, 300, 220};
// A point of the screen where no window of the test's is.
constexpr POINT kElsewhere{40, 900};

// A window of this process at kAt with a button, shown and in front.
std::unique_ptr<window> OwnWindow() {
  auto w = newWindow({.style = WS_POPUP,
                      .title = "own",
                      .x = kAt.left,
                      .y = kAt.top,
                      .width = kAt.right - kAt.left,
                      .height = kAt.bottom - kAt.top});
  // ADD_FAILURE does not end the test, so each caller must check for null before using the window.
  if (!w) {
    ADD_FAILURE() << w.error().Message();
    return nullptr;
  }
  (*w)->addChild(kButtonClass, "OK", 0, IDOK, 10, 10, 60, 24);
  (*w)->show();
  return std::move(*w);
}

TEST(OwnWindowsTest, WindowsOfThisProcessAreOwnAndOthersAreNot) {
  const std::unique_ptr<window> w = OwnWindow();
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(OwnedHere(w->hwnd()));
  EXPECT_TRUE(OwnedHere(GetDlgItem(w->hwnd(), IDOK))) << "a control counts by its root window";
  EXPECT_FALSE(OwnedHere(nullptr));
  // Wine's desktop window, like Windows', belongs to another process.
  EXPECT_FALSE(OwnedHere(GetDesktopWindow()));

  // Checked first, so that a window that failed to come to the front is told apart from a wrong
  // answer by OwnForeground.
  EXPECT_EQ(GetForegroundWindow(), w->hwnd());
  EXPECT_TRUE(OwnForeground());
}

TEST(OwnWindowsTest, AKnownPointCountsBeforeTheCursor) {
  const std::unique_ptr<window> w = OwnWindow();
  ASSERT_NE(w, nullptr);
  const session::ScreenPoint inside{kAt.left + 100, kAt.top + 50};
  const session::ScreenPoint outside{kElsewhere.x, kElsewhere.y};
  struct Case {
    const char* name;
    session::ScreenPoint point;
    bool known;
    POINT cursor;
    bool own;
  };
  // Either a known point or the cursor over the window is enough. The inside point is (200, 170);
  // when it is not known it is ignored, and the cursor at (40, 900) decides.
  const Case cases[] = {
      {"point over ours, cursor elsewhere", inside, true, kElsewhere, true},
      {"point over ours but not known", inside, false, kElsewhere, false},
      {"point elsewhere, cursor over ours", outside, true, {inside.X, inside.Y}, true},
      {"no point, cursor over ours", outside, false, {inside.X, inside.Y}, true},
      {"point and cursor elsewhere", outside, true, kElsewhere, false},
  };
  for (const Case& c : cases) {
    // OwnWindowAt is not passed the cursor, so the real one has to be moved before each call.
    ASSERT_NE(SetCursorPos(c.cursor.x, c.cursor.y), 0);
    EXPECT_EQ(OwnWindowAt(c.point, c.known), c.own) << c.name;
  }
}

TEST(OwnWindowsTest, OnlyAShownWindowHasARectangle) {
  const std::unique_ptr<window> w = OwnWindow();
  ASSERT_NE(w, nullptr);
  const std::optional<session::ScreenRect> shown = ShownRectOf(w->hwnd());
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->X, kAt.left);
  EXPECT_EQ(shown->Y, kAt.top);
  EXPECT_EQ(shown->W, kAt.right - kAt.left);
  EXPECT_EQ(shown->H, kAt.bottom - kAt.top);

  // A minimised window keeps its WS_VISIBLE style, so a visibility check alone would still count
  // it as shown; hiding clears that style and is tried separately.
  ShowWindow(w->hwnd(), SW_MINIMIZE);
  EXPECT_FALSE(ShownRectOf(w->hwnd())) << "minimised";
  ShowWindow(w->hwnd(), SW_RESTORE);
  EXPECT_TRUE(ShownRectOf(w->hwnd())) << "restored";
  ShowWindow(w->hwnd(), SW_HIDE);
  EXPECT_FALSE(ShownRectOf(w->hwnd())) << "hidden";
  EXPECT_FALSE(ShownRectOf(nullptr));
}

}  // namespace
}  // namespace ovrix::ui
