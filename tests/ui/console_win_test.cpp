/*
 * Checks, on a console made for the test, that DisableQuickEdit clears quick edit and keeps the
 * other input modes.
 */
#include "ui/console_win.h"

#include <gtest/gtest.h>
#include <windows.h>

namespace ovrix::ui {
namespace {

TEST(DisableQuickEditTest, SwitchesQuickEditOffInTheConsole) {
  // Without a console it does nothing.
  FreeConsole();
  DisableQuickEdit();

  ASSERT_NE(AllocConsole(), 0);
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  ASSERT_NE(GetConsoleMode(input, &mode), 0);
  // Quick edit changes only when ENABLE_EXTENDED_FLAGS is given with it, so both are set, then
  // read back as the baseline.
  ASSERT_NE(SetConsoleMode(input, mode | ENABLE_QUICK_EDIT_MODE | ENABLE_EXTENDED_FLAGS), 0);
  ASSERT_NE(GetConsoleMode(input, &mode), 0);
  ASSERT_NE(mode & ENABLE_QUICK_EDIT_MODE, 0u);

  DisableQuickEdit();
  DWORD after = 0;
  ASSERT_NE(GetConsoleMode(input, &after), 0);
  EXPECT_EQ(after & ENABLE_QUICK_EDIT_MODE, 0u);
  EXPECT_NE(after & ENABLE_EXTENDED_FLAGS, 0u);
  // Everything else is as it was.
  EXPECT_EQ(after | ENABLE_QUICK_EDIT_MODE, mode);
  FreeConsole();
}

}  // namespace
}  // namespace ovrix::ui
