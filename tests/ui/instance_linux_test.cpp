/*
 * Claims names repeatedly within one process and checks who gets the lock, who is asked to come
 * forward and where the lock file lies. The environment steers it: each fixture test sets or
 * clears XDG_RUNTIME_DIR, and some change TMPDIR or DISPLAY, so lock files land in a folder of the
 * test's own. These variables belong to the whole process, so the fixture saves TMPDIR and DISPLAY
 * and puts them back.
 */
#include "ui/instance_linux.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/signal.h"

namespace ovrix::ui {
namespace {

using namespace std::chrono_literals;

// A folder of the test's own, removed at the end. Each case uses its own
// name, since a claim holds its lock for the rest of the process.
class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tmp = getenv("TMPDIR"); tmp != nullptr) tmpdir_ = tmp;
    if (const char* display = getenv("DISPLAY"); display != nullptr) display_ = display;
    // Without a display the lock file is named after the agent alone, "agent one.lock"; with one
    // it would be like "agent five :0.lock".
    unsetenv("DISPLAY");
    std::string dir = (std::filesystem::temp_directory_path() / "ovrix-instance-XXXXXX").string();
    // mkdtemp writes the final name over the X's, so it needs the string's own buffer, and dir_ is
    // set only afterwards.
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    // An empty optional means the variable was not set, which differs from set but empty, so it is
    // removed again.
    if (tmpdir_) {
      setenv("TMPDIR", tmpdir_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    if (display_) {
      setenv("DISPLAY", display_->c_str(), 1);
    } else {
      unsetenv("DISPLAY");
    }
  }

  std::filesystem::path dir_;
  std::optional<std::string> tmpdir_;
  std::optional<std::string> display_;
};

TEST_F(InstanceTest, ASecondClaimAsksTheFirstToComeForwardAndYields) {
  setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  auto first = Instance::Claim("agent one", true);
  ASSERT_TRUE(first);
  core::Signal raised;
  first->OnRaise([&] { raised.Set(); });
  EXPECT_TRUE(std::filesystem::exists(dir_ / "agent one.lock"));

  EXPECT_FALSE(Instance::Claim("agent one", true));
  EXPECT_TRUE(raised.WaitFor(20s));

  // The lock outlives the Instance: it is the process's until it ends.
  first.reset();
  EXPECT_FALSE(Instance::Claim("agent one", false));
  // Another name is another lock.
  EXPECT_TRUE(Instance::Claim("agent two", false));
}

// One user, two desktops (a local one and a remote one): an agent on each.
// The same desktop, by whatever screen, has one.
TEST_F(InstanceTest, EachDisplayHasItsOwnAgent) {
  setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  setenv("DISPLAY", ":0", 1);
  auto local = Instance::Claim("agent five", false);
  ASSERT_TRUE(local);
  core::Signal local_raised;
  local->OnRaise([&] { local_raised.Set(); });
  EXPECT_TRUE(std::filesystem::exists(dir_ / "agent five :0.lock"));

  setenv("DISPLAY", "localhost:10.0", 1);
  auto remote = Instance::Claim("agent five", false);
  ASSERT_TRUE(remote);
  core::Signal remote_raised;
  remote->OnRaise([&] { remote_raised.Set(); });

  // Screen 1 of the remote display: "localhost:10.1" and "localhost:10.0" share the key
  // "localhost:10", so this claim meets the remote agent's lock and raises that agent, not the
  // local one.
  setenv("DISPLAY", "localhost:10.1", 1);
  EXPECT_FALSE(Instance::Claim("agent five", true));
  EXPECT_TRUE(remote_raised.WaitFor(20s));
  setenv("DISPLAY", ":0.0", 1);
  EXPECT_FALSE(Instance::Claim("agent five", true));
  EXPECT_TRUE(local_raised.WaitFor(20s));
}

TEST(DisplayKeyTest, NamesTheDisplayWithoutItsScreen) {
  struct Case {
    const char* display;
    const char* key;
  };
  // Only a dot after the colon starts a screen number, so the one in "host.example:3" stays. The
  // slash becomes an underscore because the key is part of a file name.
  for (const Case& c :
       {Case{":0", ":0"}, Case{":0.1", ":0"}, Case{"localhost:10.0", "localhost:10"},
        Case{"host.example:3", "host.example:3"}, Case{"host.example:3.2", "host.example:3"},
        Case{"unix/:7", "unix_:7"}}) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(DisplayKey(c.display), c.key);
  }
}

TEST_F(InstanceTest, WithoutARuntimeFolderAPrivateOneIsMade) {
  unsetenv("XDG_RUNTIME_DIR");
  setenv("TMPDIR", dir_.c_str(), 1);
  // The Instance is a temporary that is gone after this statement, yet its lock still refuses the
  // claim at the end.
  ASSERT_TRUE(Instance::Claim("agent three", false));
  const auto folder = dir_ / ("ovrix-connect-" + std::to_string(getuid()));
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::exists(folder / "agent three.lock"));
  EXPECT_FALSE(Instance::Claim("agent three", false));
}

TEST_F(InstanceTest, AFolderOthersCanWriteToIsNotTrustedAndTheAgentRunsAnyway) {
  unsetenv("XDG_RUNTIME_DIR");
  setenv("TMPDIR", dir_.c_str(), 1);
  const auto folder = dir_ / ("ovrix-connect-" + std::to_string(getuid()));
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  // The umask can take bits from mkdir's mode, so chmod sets the open permissions exactly.
  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
  EXPECT_TRUE(Instance::Claim("agent four", true));
  // Succeeds as well: no lock is taken in such a folder, so a second agent is not held back.
  EXPECT_TRUE(Instance::Claim("agent four", true));
  EXPECT_FALSE(std::filesystem::exists(folder / "agent four.lock"));
}

}  // namespace
}  // namespace ovrix::ui
