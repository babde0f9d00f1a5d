// A private X server for one test or benchmark: Xvfb on a display number it
// picks itself (-displayfd), stopped when the object goes.
//
// Every wait has a time limit, so a server that fails to start, or to stop,
// ends in an error or a kill, never in a hang. Not thread-safe.
#ifndef OVRIX_TESTS_CAPTURE_TESTING_XVFB_H_
#define OVRIX_TESTS_CAPTURE_TESTING_XVFB_H_

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace ovrix::capture::testing {

class Xvfb {
 public:
  struct Options {
    int Width = 1280;
    int Height = 800;
    // More arguments for Xvfb, e.g. {"-extension", "DAMAGE"} to leave one out.
    std::vector<std::string> Extra;
    // A window manager to run on the server (a program name, e.g.
    // "openbox"); empty for none. It dies with this process, and Start
    // returns once it manages the screen.
    std::string WindowManager;
  };

  // The window manager named by $OVRIX_TEST_WM, which the suites that also
  // run under a window manager set; empty when unset.
  [[nodiscard]] static std::string WindowManagerFromEnv();

  // Starts Xvfb with a 24-bit screen of the given size, RandR on, no TCP, and
  // waits (at most 30 s) until it accepts connections. Fails with the reason,
  // and Xvfb's own messages when it exits early; "Xvfb is not installed" when
  // the program is missing.
  [[nodiscard]] static core::Result<std::unique_ptr<Xvfb>> Start(const Options& options);

  Xvfb(pid_t pid, std::string name) : pid_(pid), name_(std::move(name)) {}
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  // Stops the window manager and the server: SIGTERM, then SIGKILL if one is
  // still there after 10 s.
  ~Xvfb();

  // The display name, ":N".
  [[nodiscard]] const std::string& Name() const { return name_; }

 private:
  pid_t pid_;
  std::string name_;
  pid_t wm_ = -1;
};

}  // namespace ovrix::capture::testing

#endif  // OVRIX_TESTS_CAPTURE_TESTING_XVFB_H_
