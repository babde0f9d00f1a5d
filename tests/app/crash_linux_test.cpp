#include "app/crash_linux.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "core/signal.h"
#include "core/thread.h"

namespace ovrix::app {
namespace {

class CrashReportDeathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A forked child, so that it writes to this test's file.
    GTEST_FLAG_SET(death_test_style, "fast");
    path_ = (std::filesystem::temp_directory_path() /
             ("ovrix-crash-" + std::to_string(getpid()) + ".log"))
                .string();
  }
  void TearDown() override { std::filesystem::remove(path_); }

  // In the child: the crash log is path_.
  void Install() const {
    InstallCrashReport(open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  }

  [[nodiscard]] std::string Report() const {
    std::ifstream in(path_);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

  std::string path_;
};

TEST_F(CrashReportDeathTest, AFatalSignalIsReportedAndStillEndsTheProcess) {
  EXPECT_EXIT(
      {
        Install();
        raise(SIGSEGV);
      },
      ::testing::KilledBySignal(SIGSEGV), "fatal signal 11 \\(SIGSEGV\\)");
  const std::string report = Report();
  EXPECT_EQ(report.rfind("fatal signal 11 (SIGSEGV)\n", 0), 0u) << report;
  // A stack trace follows.
  EXPECT_GT(report.size(), std::string("fatal signal 11 (SIGSEGV)\n").size());
}

// Deeper and deeper until the thread's stack runs out; the buffer keeps
// every frame big and alive.
int overflow(unsigned depth) {
  if (depth == std::numeric_limits<unsigned>::max()) return 0;  // never: the stack ends first
  volatile char frame[1024];
  frame[depth % sizeof frame] = static_cast<char>(depth);
  return overflow(depth + 1) + frame[(depth + 7) % sizeof frame];
}

// A thread the program starts, of either kind, that overflows its stack
// still gets its report written.
TEST_F(CrashReportDeathTest, AStackOverflowOnAnyThreadIsReported) {
  const std::function<void(std::function<void()>)> starts[] = {
      [](std::function<void()> fn) { core::Go(std::move(fn)); },
      [](std::function<void()> fn) { core::Joined(std::move(fn)).join(); },
  };
  for (const auto& start : starts) {
    EXPECT_EXIT(
        {
          Install();
          core::Signal never;
          start([] { (void)overflow(0U); });
          (void)never.WaitFor(std::chrono::seconds(60));
          _exit(0);
        },
        ::testing::KilledBySignal(SIGSEGV), "fatal signal 11 \\(SIGSEGV\\)");
    EXPECT_EQ(Report().rfind("fatal signal 11 (SIGSEGV)\n", 0), 0u) << Report();
  }
}

TEST_F(CrashReportDeathTest, AnUncaughtExceptionIsReportedWithItsText) {
  EXPECT_EXIT(
      {
        Install();
        std::thread([] { throw std::runtime_error("boom"); }).join();
      },
      ::testing::KilledBySignal(SIGABRT), "uncaught exception: boom");
  const std::string report = Report();
  EXPECT_EQ(report.rfind("terminate called after an uncaught exception: boom\n", 0), 0u) << report;
  EXPECT_NE(report.find("fatal signal 6 (SIGABRT)\n"), std::string::npos) << report;
}

}  // namespace
}  // namespace ovrix::app
