// How the agent runs the picker program: what comes back, how it is ended,
// and what it is given, with a stand-in program in its place.
#include "ui/pick_linux.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "core/cancel.h"

namespace ovrix::ui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

core::Result<std::string> pick(std::stop_token token, const std::string& what) {
  return PickFile(OVRIX_FAKE_PICKER, std::move(token), what);
}

// A file name of this test's own; the file goes with the object.
struct Marker {
  fs::path path =
      fs::temp_directory_path() / ("ovrix-picker-" + std::to_string(getpid()) + "-" +
                                   std::to_string(reinterpret_cast<std::uintptr_t>(this)));
  ~Marker() { fs::remove(path); }
  [[nodiscard]] bool AppearsWithin(std::chrono::seconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(path)) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
};

TEST(PickFileProcessTest, GivesWhatTheProgramSaid) {
  struct Case {
    std::string what;
    std::string want;        // the path, when no error is wanted
    std::string want_error;  // the error's text
  };
  const Case cases[] = {
      {"print:/home/ann/report (1).pdf", "/home/ann/report (1).pdf", ""},
      {"print:/tmp/line\nbreak", "/tmp/line\nbreak", ""},  // bytes, as they came
      {"print:", "", ""},                                  // the person cancelled
      {"fail", "", "picker: cannot open the display"},     // its last line
      {"quiet-fail", "", "picker: exited with status 3"},
      {"fds", "0", ""},      // nothing of the agent is open in it
      {"mask", "free", ""},  // it can be stopped, whatever the caller blocks
  };
  // The caller's thread blocks the stop signals, as the agent's threads do.
  sigset_t stops;
  sigemptyset(&stops);
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    sigaddset(&stops, sig);
  sigset_t old;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stops, &old), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = pick({}, c.what);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want_error);
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST(PickFileProcessTest, TheNameIsOneArgumentAfterTheAgentsId) {
  // Whatever a name holds, it is neither split nor read by a shell.
  const std::string name = "args --display=:9 $(touch x); `id` * 'Ann'";
  auto got = pick({}, name);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, std::to_string(getpid()) + "\n" + name);
}

TEST(PickFileProcessTest, AMissingProgramIsAClearError) {
  const std::string missing =
      (fs::temp_directory_path() / "no-such-dir-ovrix" / kPickerName).string();
  auto got = PickFile(missing, {}, "Ann");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "picker: cannot start " + missing + ": No such file or directory");
}

TEST(PickFileProcessTest, TooMuchOutputIsAnError) {
  auto got = pick({}, "long");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "picker: the path is longer than 64 KiB");
}

// Withdrawing the request ends the program: politely, or by force when it
// does not listen. A path that came back before is not given out.
TEST(PickFileProcessTest, StoppingTheTokenEndsTheProgram) {
  struct Case {
    const char* what;
    bool path_came = false;
  };
  for (const Case c : {Case{"stay:", true}, Case{"deaf:", false}}) {
    SCOPED_TRACE(c.what);
    const Marker marker;
    std::stop_source stop;
    auto picked = std::async(std::launch::async, [&] {
      return pick(stop.get_token(), std::string(c.what) + marker.path.string());
    });
    ASSERT_TRUE(marker.AppearsWithin(30s));
    stop.request_stop();
    ASSERT_EQ(picked.wait_for(30s), std::future_status::ready);
    auto got = picked.get();
    if (c.path_came) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(core::Is(got.error(), core::ErrCancelled)) << got.error().Message();
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, "");
    }
  }
}

TEST(PickFileProcessTest, AnAlreadyStoppedTokenGivesNoPath) {
  std::stop_source stop;
  stop.request_stop();
  auto got = pick(stop.get_token(), "print:/x");
  // The program may have said its path before it was ended.
  if (got) {
    EXPECT_EQ(*got, "");
  } else {
    EXPECT_TRUE(core::Is(got.error(), core::ErrCancelled)) << got.error().Message();
  }
}

TEST(PickerBesideSelfTest, IsInTheFolderOfTheRunningProgram) {
  auto got = PickerBesideSelf();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(fs::path(*got), fs::read_symlink("/proc/self/exe").parent_path() / "ocagent-picker");
}

}  // namespace
}  // namespace ovrix::ui
