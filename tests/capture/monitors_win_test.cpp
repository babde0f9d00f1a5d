/*
 * Compares the monitor listing of the running desktop with what the Win32 API reports directly.
 * PrimaryAsWindowsSaysIt builds the expected first entry without the code under test, and the
 * tests hold Monitors, monitorAt and currentRect against it. They need a desktop with a monitor
 * whose layout stays the same while they run.
 */
#include "capture/monitors_win.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>

#include "capture/capture.h"
#include "core/winapi_win.h"

namespace ovrix::capture {
namespace {

Monitor PrimaryAsWindowsSaysIt() {
  MONITORINFO info{};
  // GetMonitorInfoW fails unless cbSize tells it which structure it was given.
  info.cbSize = sizeof info;
  EXPECT_NE(GetMonitorInfoW(MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY), &info), 0);
  // The right and bottom edges of a RECT lie just outside it, so the plain difference is the size:
  // 0 to 1920 is 1920 pixels.
  return {.Index = 0,
          .X = info.rcMonitor.left,
          .Y = info.rcMonitor.top,
          .W = info.rcMonitor.right - info.rcMonitor.left,
          .H = info.rcMonitor.bottom - info.rcMonitor.top,
          .Primary = true};
}

TEST(MonitorsWinTest, ThePrimaryComesFirst) {
  auto monitors = Monitors();
  ASSERT_TRUE(monitors) << monitors.error().Message();
  ASSERT_FALSE(monitors->empty());
  EXPECT_EQ(monitors->front(), PrimaryAsWindowsSaysIt());
  EXPECT_EQ(monitors->front().W, GetSystemMetrics(SM_CXSCREEN));
  for (std::size_t i = 0; i < monitors->size(); ++i)
    EXPECT_EQ((*monitors)[i].Index, int(i));
}

TEST(MonitorsWinTest, EntriesCarryTheHandleTheirRectangleIsReadBy) {
  auto entry = monitorAt(0);
  ASSERT_TRUE(entry) << entry.error().Message();
  EXPECT_EQ(entry->Info, PrimaryAsWindowsSaysIt());
  auto rect = currentRect(entry->Handle);
  ASSERT_TRUE(rect);
  EXPECT_EQ(rect->X, entry->Info.X);
  EXPECT_EQ(rect->Y, entry->Info.Y);
  EXPECT_EQ(rect->W, entry->Info.W);
  EXPECT_EQ(rect->H, entry->Info.H);

  EXPECT_FALSE(currentRect(0)) << "no monitor has a null handle";
}

TEST(MonitorsWinTest, AnIndexOutOfRangeIsAGoneMonitor) {
  auto monitors = Monitors();
  ASSERT_TRUE(monitors);
  // The size is the first index past the end, so the test holds for however many monitors there
  // are.
  for (const int index : {-1, static_cast<int>(monitors->size())}) {
    auto entry = monitorAt(index);
    ASSERT_FALSE(entry) << index;
    EXPECT_TRUE(core::Is(entry.error(), ErrMonitorGone));
  }
}

TEST(MonitorsWinTest, MakesTheProcessPerMonitorDPIAware) {
  using threadContext = HANDLE(WINAPI*)();
  using awarenessOf = int(WINAPI*)(HANDLE);
  // Looked up at run time because older Windows versions lack these functions; linking to them
  // would keep the test program from starting there.
  const auto context =
      core::ProcAddress<threadContext>(L"user32.dll", "GetThreadDpiAwarenessContext");
  const auto awareness =
      core::ProcAddress<awarenessOf>(L"user32.dll", "GetAwarenessFromDpiAwarenessContext");
  if (context == nullptr || awareness == nullptr) {
    GTEST_SKIP() << "this Windows has no DPI awareness contexts";
  }
  MakeDPIAware();
  MakeDPIAware();                      // once only; the second does nothing
  constexpr int kPerMonitorAware = 2;  // DPI_AWARENESS_PER_MONITOR_AWARE
  EXPECT_EQ(awareness(context()), kPerMonitorAware);
  EXPECT_TRUE(Monitors());
}

}  // namespace
}  // namespace ovrix::capture
