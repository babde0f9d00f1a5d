// What only a POSIX system shows: permission bits, descriptor flags and the
// system's error texts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "agentlog/crash.h"
#include "agentlog/file.h"
#include "temp_folder.h"

namespace ovrix::agentlog {
namespace {

using test::ReadFile;
using test::TempFolder;
using test::WriteFile;

// Keeps the permission bits with set-user-ID, set-group-ID and sticky, and drops the file type, so
// an unexpected special bit fails the comparison too. If stat fails, the zeroed st makes this
// return 0, which matches none of the modes expected below.
unsigned Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777u;
}

TEST(PermsTest, FoldersAreOwnerOnlyAndFilesOwnerReadWrite) {
  // A known umask that leaves group and others their read bits: a folder made with 0777 would show
  // as 0755 and a file made with 0666 as 0644. A stricter mask such as 077 would hide that.
  const mode_t old_mask = ::umask(022);
  TempFolder tmp;
  const std::string folder = tmp.Path("cache/OVRIX Connect");
  auto file = OpenNamed(folder, "agent.log");
  ASSERT_TRUE(file) << file.error().Message();
  ASSERT_TRUE((*file)->Write(std::string(kMaxBytes, 'x')));
  ASSERT_TRUE((*file)->Write("rotated\n"));  // the copy and the new file
  auto crash = OpenCrash(folder);
  ::umask(old_mask);
  ASSERT_TRUE(crash) << crash.error().Message();

  // Neither folder existed before, so the parent made on the way is held to the same mode as the
  // log folder.
  EXPECT_EQ(Mode(tmp.Path("cache")), 0700u);
  EXPECT_EQ(Mode(folder), 0700u);
  EXPECT_EQ(Mode(folder + "/agent.log"), 0600u);
  EXPECT_EQ(Mode(folder + "/agent.log.1"), 0600u);
  EXPECT_EQ(Mode(folder + "/agent-crash.log"), 0600u);
}

TEST(PermsTest, CrashHandleWritesToTheCrashLogAndIsNotInherited) {
  TempFolder tmp;
  auto crash = OpenCrash(tmp.Path());
  ASSERT_TRUE(crash) << crash.error().Message();
  const int fd = static_cast<int>(crash->Native());
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  const std::string report = "fatal error: out of memory\n";
  ASSERT_EQ(::write(fd, report.data(), report.size()), static_cast<ssize_t>(report.size()));
  ASSERT_TRUE(crash->Close());
  EXPECT_EQ(ReadFile(tmp.Path("agent-crash.log")), report);
}

TEST(PermsTest, ErrorsNameTheStepAndTheSystemReasonInLowerCase) {
  TempFolder tmp;
  // A regular file in the middle of the path makes mkdir fail whoever runs the test, even root.
  const std::string plain = tmp.Path("plain");
  WriteFile(plain, "a file, not a folder");
  auto file = OpenNamed(plain + "/sub", "agent.log");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Message(),
            "agentlog: create folder " + plain + "/sub: mkdir " + plain + ": not a directory");

  // File::Open does not make the missing folder, unlike OpenNamed.
  auto opened = File::Open(tmp.Path("missing/agent.log"));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Message(),
            "agentlog: open " + tmp.Path("missing/agent.log") + ": no such file or directory");
}

}  // namespace
}  // namespace ovrix::agentlog
