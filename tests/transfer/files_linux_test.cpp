// What only the Linux layer shows: special files, real errors of the file
// system, the XDG Downloads folder, errno mapping and the downloaded mark.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include "../core/scoped_env.h"
#include "core/encoding.h"
#include "core/thread.h"
#include "testing.h"
#include "transfer/files.h"
#include "transfer/os.h"

namespace ovrix::transfer {
namespace {

using test::kAbcSha256;
using test::ReadFile;
using test::StringReader;
using test::TempFolder;
using test::WriteFile;

// ---- UniquePath: real errors end the search ----

TEST(UniquePathLinuxTest, AFolderThatIsAFileIsAnError) {
  TempFolder dir;
  WriteFile(dir.Path("plain"), "x");
  // A lookup below a plain file fails with ENOTDIR. The search must report that, neither taking
  // the name as free nor trying the next number.
  auto path = UniquePath(dir.Path("plain"), "a.txt");
  ASSERT_FALSE(path) << *path;
  EXPECT_NE(path.error().Message().find("not a directory"), std::string::npos)
      << path.error().Message();
}

TEST(UniquePathLinuxTest, ANameTooLongIsAnError) {
  TempFolder dir;
  // Linux file systems commonly allow 255 bytes in a name, so 300 fail at the first lookup, and
  // adding a number could not help.
  auto path = UniquePath(dir.Path(), std::string(300, 'n'));
  ASSERT_FALSE(path) << *path;
  EXPECT_NE(path.error().Message().find("too long"), std::string::npos) << path.error().Message();
}

TEST(UniquePathLinuxTest, AFolderWithoutSearchPermissionIsAnError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root passes every permission check";
  TempFolder dir;
  const std::string locked = dir.Path("locked");
  // With mode 0 no name in the folder can be looked up, so whether a.txt is free cannot be known.
  ASSERT_EQ(::mkdir(locked.c_str(), 0), 0);
  // The mode is put back right after the call, before the assertions, since a failed one leaves
  // the test at once.
  auto path = UniquePath(locked, "a.txt");
  ::chmod(locked.c_str(), 0700);
  ASSERT_FALSE(path) << *path;
  EXPECT_TRUE(core::Is(path.error(), ErrPermission)) << path.error().Message();
}

TEST(UniquePathLinuxTest, TheSearchIsBounded) {
  TempFolder dir;
  WriteFile(dir.Path("a.txt"), "");
  // Takes a (1).txt to a (10000).txt besides a.txt itself, 10001 names in all, so the search has
  // to give up with ErrNoFreeName.
  for (int n = 1; n <= 10000; ++n) {
    const std::string name = dir.Path("a (" + std::to_string(n) + ").txt");
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
  }
  auto path = UniquePath(dir.Path(), "a.txt");
  ASSERT_FALSE(path) << *path;
  EXPECT_TRUE(core::Is(path.error(), ErrNoFreeName)) << path.error().Message();
}

// ---- OpenForSend: special files ----

TEST(OpenForSendLinuxTest, AFifoIsNotAFileAndDoesNotBlock) {
  TempFolder dir;
  const std::string fifo = dir.Path("pipe");
  // A plain open of a FIFO for reading waits until a writer comes, and here none does.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Shared with the thread, so the promise outlives set_value even if the test has already taken
  // the result and returned.
  auto done = std::make_shared<std::promise<core::Result<Outgoing>>>();
  std::future<core::Result<Outgoing>> result = done->get_future();
  // Runs on a thread of its own, so an open that blocks becomes a failure after 10 seconds instead
  // of a hanging test run.
  core::Go([done, fifo] { done->set_value(OpenForSend(std::stop_token(), fifo)); });
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Release the blocked open so that the thread ends, then fail.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    // With O_NONBLOCK the open for writing fails instead of waiting when nobody is reading, so the
    // descriptor may be negative.
    if (fd >= 0) ::close(fd);
    result.wait();
    FAIL() << "opening a FIFO blocked";
  }
  auto out = result.get();
  ASSERT_FALSE(out);
  EXPECT_TRUE(core::Is(out.error(), ErrNotAFile)) << out.error().Message();
}

TEST(OpenForSendLinuxTest, ADeviceIsNotAFile) {
  // Can be opened and read, but is a character device and not a regular file.
  auto out = OpenForSend(std::stop_token(), "/dev/null");
  ASSERT_FALSE(out);
  EXPECT_TRUE(core::Is(out.error(), ErrNotAFile)) << out.error().Message();
}

TEST(OpenForSendLinuxTest, ALinkToAFileIsSentAsTheFile) {
  TempFolder dir;
  WriteFile(dir.Path("target.txt"), "abc");
  ASSERT_EQ(::symlink(dir.Path("target.txt").c_str(), dir.Path("link.txt").c_str()), 0);
  auto out = OpenForSend(std::stop_token(), dir.Path("link.txt"));
  ASSERT_TRUE(out) << out.error().Message();
  // The name is the link's own, while the hash is that of the target's contents.
  EXPECT_EQ(out->name, "link.txt");
  EXPECT_EQ(out->sha256, kAbcSha256);
}

TEST(OpenForSendLinuxTest, AFileOverTwoGiBIsTooLarge) {
  TempFolder dir;
  const std::string path = dir.Path("sparse.bin");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Sets the length to one byte over the limit without writing any data, so the file stays sparse
  // and takes next to no disk space.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxSize) + 1), 0);
  ::close(fd);
  auto out = OpenForSend(std::stop_token(), path);
  ASSERT_FALSE(out);
  EXPECT_TRUE(core::Is(out.error(), ErrTooLarge)) << out.error().Message();
}

TEST(OpenForSendLinuxTest, InvalidUTF8InTheNameBecomesUnderscores) {
  TempFolder dir;
  const std::string path = dir.Path("r\xff\xfeport\xc3.txt");
  WriteFile(path, "abc");
  auto out = OpenForSend(std::stop_token(), path);
  ASSERT_TRUE(out) << out.error().Message();
  // The two bad bytes ff fe in a row become one underscore, and the lone c3 before the dot becomes
  // another.
  EXPECT_EQ(out->name, "r_port_.txt");
}

// ---- The downloaded mark ----

TEST(ReceiveToDirLinuxTest, MarksTheFileAsDownloadedWhereSupported) {
  TempFolder dir;
  StringReader reader("abc");
  auto path = ReceiveToDir(dir.Path(), Header{"a.txt", 3, std::string(kAbcSha256)}, reader);
  ASSERT_TRUE(path) << path.error().Message();
  char value[128] = {};
  const ssize_t n = ::getxattr(path->c_str(), "user.xdg.origin.url", value, sizeof value);
  if (n < 0) {
    // A missing mark is accepted only where the file system does not support such attributes; any
    // other error fails the test.
    EXPECT_EQ(errno, ENOTSUP) << "the file system holds extended attributes, yet no mark";
  } else {
    // The value comes without an end mark, so the string is built from the returned length.
    EXPECT_EQ(std::string(value, static_cast<std::size_t>(n)), "ovrix-connect:technician-transfer");
  }
  EXPECT_EQ(ReadFile(*path), "abc");
}

// ---- Errors ----

TEST(SystemErrorLinuxTest, MapsErrnoToTheKnownErrors) {
  struct Case {
    int code;
    const core::Error* want;  // null: neither
  };
  for (const Case c : {Case{ENOSPC, &ErrDiskFull}, Case{EDQUOT, &ErrDiskFull},
                       Case{EACCES, &ErrPermission}, Case{EPERM, &ErrPermission},
                       Case{EROFS, &ErrPermission}, Case{EIO, nullptr}, Case{ENOENT, nullptr}}) {
    const core::Error err = os::SystemError("write", "/x/y", static_cast<std::uint32_t>(c.code));
    // Each code is checked against both errors, so one that maps to the wrong error fails, as does
    // one with a null want that maps to either.
    EXPECT_EQ(core::Is(err, ErrDiskFull), c.want == &ErrDiskFull) << err.Message();
    EXPECT_EQ(core::Is(err, ErrPermission), c.want == &ErrPermission) << err.Message();
  }
  // The system's own words stay in the text.
  EXPECT_EQ(os::SystemError("write", "/x/y", ENOSPC).Message(),
            "write /x/y: no space left on device");
  // With an empty path the space before it goes as well: "read: ..." rather than "read : ...".
  EXPECT_EQ(os::SystemError("read", "", EIO).Message(), "read: input/output error");
}

TEST(SystemErrorLinuxTest, AFullDiskReachesTheTechnicianAsSuch) {
  // Writing to this device fails with ENOSPC, which gives a real full-disk error without filling a
  // disk.
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  os::File full(fd);
  const std::string data(100, 'x');
  core::Status s = full.WriteAll(core::AsBytes(data));
  ASSERT_FALSE(s);
  EXPECT_TRUE(core::Is(s.error(), ErrDiskFull)) << s.error().Message();
  // The friendly text is chosen from the error that WriteAll returned, so the kind of error has to
  // survive up to this point.
  EXPECT_EQ(FriendlyError(s.error()), "The disk on the PC is full, so the file was not saved.");
}

// ---- DownloadsDir ----

using ovrix::testing::ScopedEnv;

struct DownloadsCase {
  const char* label;
  const char* file;     // user-dirs.dirs; null: none
  bool config_in_home;  // the file in $HOME/.config rather than $XDG_CONFIG_HOME
  const char* want;     // under HOME; "<abs>" prefix: under the test folder
};

// Google Test finds this through the argument's namespace and prints the label in place of the raw
// bytes of the struct.
void PrintTo(const DownloadsCase& c, std::ostream* os) {
  *os << c.label;
}

class DownloadsDirTest : public ::testing::TestWithParam<DownloadsCase> {};

TEST_P(DownloadsDirTest, FindsAndMakesTheFolder) {
  const DownloadsCase& c = GetParam();
  TempFolder dir;
  const std::string home = dir.Path("home");
  const std::string config = c.config_in_home ? home + "/.config" : dir.Path("config");
  // Only the settings folder is made here. The expected downloads folder is not, so the last check
  // holds only if DownloadsDir creates it.
  std::filesystem::create_directories(config);
  if (c.file != nullptr) {
    std::string text = c.file;
    // Searches from the start after each replacement; this ends because the test folder's path
    // does not contain the mark itself.
    for (std::size_t at = text.find("<abs>"); at != std::string::npos; at = text.find("<abs>")) {
      text.replace(at, 5, dir.Path());
    }
    WriteFile(config + "/user-dirs.dirs", text);
  }
  ScopedEnv home_env("HOME", home);
  // nullopt removes the variable, so DownloadsDir has to fall back to .config under HOME.
  ScopedEnv config_env("XDG_CONFIG_HOME",
                       c.config_in_home ? std::nullopt : std::optional<std::string>(config));
  std::string want = c.want;
  // "/dl" becomes a path under HOME, while "<abs>/elsewhere/dl" becomes one under the test folder,
  // outside HOME.
  if (want.starts_with("<abs>")) {
    want = dir.Path() + want.substr(5);
  } else {
    want = home + want;
  }
  auto got = DownloadsDir();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, want);
  EXPECT_TRUE(std::filesystem::is_directory(*got));
}

INSTANTIATE_TEST_SUITE_P(
    Files, DownloadsDirTest,
    ::testing::Values(
        DownloadsCase{"NoFile", nullptr, false, "/Downloads"},
        DownloadsCase{"HomeRelative",
                      "# written by xdg-user-dirs-update\n"
                      "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                      "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n",
                      false, "/Téléchargements"},
        DownloadsCase{"DefaultConfigFolder", "XDG_DOWNLOAD_DIR=\"$HOME/dl\"\n", true, "/dl"},
        DownloadsCase{"Absolute", "XDG_DOWNLOAD_DIR=\"<abs>/elsewhere/dl\"\n", false,
                      "<abs>/elsewhere/dl"},
        DownloadsCase{"EscapesAndBlanks", "  XDG_DOWNLOAD_DIR = \"$HOME/my \\\"files\\\\\"\n",
                      false, "/my \"files\\"},
        DownloadsCase{"LastLineWins",
                      "XDG_DOWNLOAD_DIR=\"$HOME/first\"\nXDG_DOWNLOAD_DIR=\"$HOME/second\"\n",
                      false, "/second"},
        DownloadsCase{"RelativeIgnored", "XDG_DOWNLOAD_DIR=\"Downloads2\"\n", false, "/Downloads"},
        DownloadsCase{"CommentIgnored", "#XDG_DOWNLOAD_DIR=\"$HOME/no\"\n", false, "/Downloads"},
        DownloadsCase{"UnclosedIgnored", "XDG_DOWNLOAD_DIR=\"$HOME/open\n", false, "/Downloads"},
        DownloadsCase{"OtherVariableIgnored", "XDG_DOWNLOADS_DIR=\"$HOME/no\"\n", false,
                      "/Downloads"}),
    [](const ::testing::TestParamInfo<DownloadsCase>& param) { return param.param.label; });

TEST(DownloadsDirLinuxTest, NoHomeIsAnError) {
  // Without HOME there is no base for the default folder, and the call must fail instead of making
  // one up.
  ScopedEnv home_env("HOME", std::nullopt);
  auto got = DownloadsDir();
  EXPECT_FALSE(got) << *got;
}

TEST(DownloadsDirLinuxTest, AFileInTheWayIsAnError) {
  TempFolder dir;
  const std::string home = dir.Path("home");
  std::filesystem::create_directories(home);
  // A plain file holds the name of the default folder, so the folder can neither be used nor
  // created.
  WriteFile(home + "/Downloads", "not a folder");
  ScopedEnv home_env("HOME", home);
  // Points at a folder that does not exist, so the settings of the user running the test cannot
  // change the path.
  ScopedEnv config_env("XDG_CONFIG_HOME", dir.Path("none"));
  auto got = DownloadsDir();
  ASSERT_FALSE(got) << *got;
  // The error has to name the path in the way, not only the reason.
  EXPECT_NE(got.error().Message().find(home + "/Downloads"), std::string::npos)
      << got.error().Message();
}

TEST(FreeSpaceLinuxTest, ReportsTheFolder) {
  TempFolder dir;
  auto free = FreeSpace(dir.Path());
  ASSERT_TRUE(free) << free.error().Message();
  EXPECT_GT(*free, 0u);
  // A folder that does not exist gives an error rather than the free space of its parent.
  auto missing = FreeSpace(dir.Path("missing"));
  EXPECT_FALSE(missing);
}

}  // namespace
}  // namespace ovrix::transfer
