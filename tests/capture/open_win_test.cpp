#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <stop_token>

#include "capture/capture.h"
#include "capture/dxgi_win.h"

namespace ovrix::capture {
namespace {

TEST(OpenWinTest, OpensAGdiCapturerThatCanDrawThePointer) {
  auto capturer = Open(0);
  ASSERT_TRUE(capturer) << capturer.error().Message();
  EXPECT_NE(dynamic_cast<PointerSwitch*>(capturer->get()), nullptr);
  auto frame = (*capturer)->Next(std::stop_token{});
  ASSERT_TRUE(frame) << frame.error().Message();
  EXPECT_EQ(frame->W, GetSystemMetrics(SM_CXSCREEN));
  EXPECT_EQ(frame->H, GetSystemMetrics(SM_CYSCREEN));
  EXPECT_TRUE(frame->Changed);
  EXPECT_TRUE((*capturer)->Close());
  auto closed = (*capturer)->Next(std::stop_token{});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "gdi: capturer closed");
}

TEST(OpenWinTest, AnIndexOutOfRangeEndsTheChainAsAGoneMonitor) {
  auto monitors = Monitors();
  ASSERT_TRUE(monitors);
  auto capturer = Open(static_cast<int>(monitors->size()));
  ASSERT_FALSE(capturer);
  // Not the combined "dxgi: ...; gdi: ..." form: GDI was never tried.
  EXPECT_EQ(capturer.error().Message(), "capture: monitor gone");
}

// Wine finds the monitor's output and makes a device on its adapter, but has
// no desktop duplication: the real duplication declines with a failure that
// lets the chain go on to GDI (the first test opens that way).
TEST(OpenWinTest, DuplicationDeclinesUnderWineWithoutEndingTheChain) {
  auto capturer = openDXGI(0);
  ASSERT_FALSE(capturer);
  EXPECT_EQ(capturer.error().Message(), "DuplicateOutput: HRESULT 0x80004001");
  EXPECT_FALSE(core::Is(capturer.error(), ErrDesktopUnavailable)) << capturer.error().Message();
  EXPECT_FALSE(core::Is(capturer.error(), ErrMonitorGone)) << capturer.error().Message();
}

TEST(OpenWinTest, DuplicationOfAMonitorOutOfRangeIsAGoneMonitor) {
  auto monitors = Monitors();
  ASSERT_TRUE(monitors);
  auto capturer = openDXGI(static_cast<int>(monitors->size()));
  ASSERT_FALSE(capturer);
  EXPECT_TRUE(core::Is(capturer.error(), ErrMonitorGone));
}

}  // namespace
}  // namespace ovrix::capture
