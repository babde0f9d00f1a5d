// The fixture of the X11 tests: each test gets an Xvfb of its own, DISPLAY
// pointing at it (for Open and Monitors), and a Painter to change what the
// server shows. A server that cannot be started fails the test with the
// reason; it never skips it.
#ifndef OVRIX_TESTS_CAPTURE_X11_FIXTURE_H_
#define OVRIX_TESTS_CAPTURE_X11_FIXTURE_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "capture/capture.h"
#include "capture/testing/painter.h"
#include "capture/testing/xvfb.h"

namespace ovrix::capture::testing {

class X11Test : public ::testing::Test {
 protected:
  void SetUp() override { StartServer({}); }

  // Starts the test's server; a test with its own options overrides SetUp.
  void StartServer(Xvfb::Options options) {
    if (options.WindowManager.empty()) options.WindowManager = Xvfb::WindowManagerFromEnv();
    auto server = Xvfb::Start(options);
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    // Tests run one to a process and set this before any other thread exists.
    setenv("DISPLAY", server_->Name().c_str(), 1);
    auto painter = Painter::Connect(server_->Name());
    ASSERT_TRUE(painter) << painter.error().Message();
    painter_ = std::move(*painter);
  }

  void TearDown() override { StopServer(); }

  // Ends the test's server, as a log-out does; the painter's connection goes
  // first.
  void StopServer() {
    painter_.reset();
    server_.reset();
  }

  [[nodiscard]] const std::string& DisplayName() const { return server_->Name(); }
  [[nodiscard]] Painter& Paint() { return *painter_; }

 private:
  std::unique_ptr<Xvfb> server_;
  std::unique_ptr<Painter> painter_;
};

// The colour 0xRRGGBB of picture pixel (x, y).
inline std::uint32_t PixelAt(const Frame& frame, int x, int y) {
  const auto at = static_cast<std::size_t>(y * frame.Stride + 4 * x);
  return static_cast<std::uint32_t>(frame.BGRA[at + 2]) << 16 |
         static_cast<std::uint32_t>(frame.BGRA[at + 1]) << 8 | frame.BGRA[at];
}

}  // namespace ovrix::capture::testing

#endif  // OVRIX_TESTS_CAPTURE_X11_FIXTURE_H_
