/*
 * Checks that Open still captures when the X server has no MIT-SHM extension. The shared-memory
 * method is first tried alone, to show that it fails in a way that lets the chain go on, and then
 * Open must deliver a correct frame.
 */
#include <gtest/gtest.h>

#include <stop_token>

#include "capture/capture.h"
#include "capture/capturer_x11.h"
#include "capture/x11_fixture.h"

namespace ovrix::capture::testing {
namespace {

class OpenWithoutShmTest : public X11Test {
 protected:
  void SetUp() override { StartServer({.Extra = {"-extension", "MIT-SHM"}}); }
};

TEST_F(OpenWithoutShmTest, FallsBackToXGetImage) {
  auto shm = openX11(0, GrabMethod::kShm, {.DisplayName = DisplayName()});
  ASSERT_FALSE(shm);
  // Not a capture error, so Open goes on to its fallback.
  EXPECT_FALSE(core::Is(shm.error(), ErrDesktopUnavailable)) << shm.error().Message();
  EXPECT_FALSE(core::Is(shm.error(), ErrMonitorGone)) << shm.error().Message();

  // Three different bytes, so swapped colour channels would show.
  Paint().Fill(0, 0, 1280, 800, 0x123456);
  auto capturer = Open(0);
  ASSERT_TRUE(capturer) << capturer.error().Message();
  auto frame = (*capturer)->Next(std::stop_token{});
  ASSERT_TRUE(frame) << frame.error().Message();
  EXPECT_EQ(PixelAt(*frame, 640, 400), 0x123456U);
}

}  // namespace
}  // namespace ovrix::capture::testing
