// What the tests of the agent's Win32 windows share: round trips to a window
// of another thread, reading its texts, the log lines, and pictures of a
// window for a person to look at.
#ifndef OVRIX_TESTS_UI_WINDOW_TESTING_WIN_H_
#define OVRIX_TESTS_UI_WINDOW_TESTING_WIN_H_

#include <windows.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/log.h"

namespace ovrix::ui::testing {

// Long enough for a loaded machine; a test only waits this long when it fails.
inline constexpr auto kLimit = std::chrono::seconds(10);
inline constexpr UINT kLimitMs = 10000;

// Sends a message to a window of another thread and waits at most kLimit for
// it to be handled (a test failure otherwise).
LRESULT Send(HWND hwnd, UINT message, WPARAM wParam = 0, LPARAM lParam = 0);

// A window's text (through WM_GETTEXT, so also of another thread's window).
[[nodiscard]] std::string TextOf(HWND hwnd);

// The child controls of parent, in creation order.
[[nodiscard]] std::vector<HWND> ChildrenOf(HWND parent);

// The log lines written while it is installed.
class LineSink final : public core::LogSink {
 public:
  void Write(std::string_view line) override;
  [[nodiscard]] std::vector<std::string> Lines();

 private:
  std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
};

// Installs a LineSink for the life of the object.
class CapturedLog {
 public:
  CapturedLog();
  ~CapturedLog();
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  [[nodiscard]] std::vector<std::string> Lines() { return sink_->Lines(); }
  // Whether a line holding text was written.
  [[nodiscard]] bool Has(std::string_view text) {
    for (const std::string& line : Lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::shared_ptr<LineSink> sink_;
  std::shared_ptr<core::LogSink> previous_;
};

// Saves what the screen shows where the window is as <name>.bmp in the
// artefacts folder ($OVRIX_ARTEFACTS, else "artefacts" in the working
// folder), after the window has painted itself. Gives the file's path.
[[nodiscard]] core::Result<std::string> SaveScreenshot(HWND hwnd, const std::string& name);

}  // namespace ovrix::ui::testing

#endif  // OVRIX_TESTS_UI_WINDOW_TESTING_WIN_H_
