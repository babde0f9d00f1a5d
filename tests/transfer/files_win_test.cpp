// What only the Windows layer shows: the Zone.Identifier mark, Windows error
// codes, devices, the known Downloads folder and free space.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <set>
#include <string>

#include "core/winapi_win.h"
#include "testing.h"
#include "transfer/files.h"
#include "transfer/os.h"

namespace ovrix::transfer {
namespace {

using test::kAbcSha256;
using test::ReadFile;
using test::StringReader;
using test::TempFolder;

// The whole of a file or stream through the wide API; nullopt if it cannot
// be opened.
std::optional<std::string> ReadWide(const std::string& path) {
  // A path that cannot be converted counts as one that cannot be opened.
  auto wide = core::WideString(path);
  if (!wide) return std::nullopt;
  HANDLE h = CreateFileW(wide->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  // Kept apart from an empty result, so the caller can tell a missing stream from one without
  // content.
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string out;
  char buf[256];
  DWORD n = 0;
  // The leading colons pick the Windows function, which the using-declaration for the test helper
  // would otherwise hide. A successful read of zero bytes marks the end.
  while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0)
    out.append(buf, n);
  CloseHandle(h);
  return out;
}

TEST(ReceiveToDirWinTest, MarksTheFileAsFromTheInternetWhereStreamsExist) {
  TempFolder dir;
  StringReader reader("abc");
  auto path = ReceiveToDir(dir.Path(), Header{"a.txt", 3, std::string(kAbcSha256)}, reader);
  ASSERT_TRUE(path) << path.error().Message();
  // NTFS addresses an alternate stream as the file's path, a colon and the stream's name. Where
  // the file system has no such streams the open fails and the check is skipped.
  const std::optional<std::string> zone = ReadWide(*path + ":Zone.Identifier");
  if (zone) {
    EXPECT_EQ(*zone, "[ZoneTransfer]\r\nZoneId=3\r\n");
  }
  // With or without alternate streams: the file is whole and alone.
  EXPECT_EQ(ReadWide(*path).value_or(""), "abc");
  EXPECT_EQ(dir.Names(), std::set<std::string>{"a.txt"});
}

TEST(SystemErrorWinTest, MapsWindowsErrorsToTheKnownErrors) {
  struct Case {
    DWORD code;
    const core::Error* want;  // null: neither
  };
  // Two different codes mean a full disk and must map to the same error. The last two rows must
  // match neither known error.
  for (const Case c :
       {Case{ERROR_HANDLE_DISK_FULL, &ErrDiskFull}, Case{ERROR_DISK_FULL, &ErrDiskFull},
        Case{ERROR_ACCESS_DENIED, &ErrPermission}, Case{ERROR_FILE_NOT_FOUND, nullptr},
        Case{ERROR_SHARING_VIOLATION, nullptr}}) {
    const core::Error err = os::SystemError("write", "C:\\x", c.code);
    // Compares two truth values, so each row checks that the wrong error is absent as well as that
    // the right one is present.
    EXPECT_EQ(core::Is(err, ErrDiskFull), c.want == &ErrDiskFull) << c.code << " " << err.Message();
    EXPECT_EQ(core::Is(err, ErrPermission), c.want == &ErrPermission)
        << c.code << " " << err.Message();
    // The system's own words stay in the text.
    EXPECT_EQ(err.Message(), "write C:\\x: " + core::SystemError(c.code).Message());
  }
}

TEST(OpenForSendWinTest, ADeviceIsNotAFile) {
  // NUL can be opened like a file on Windows, so OpenForSend has to refuse it by its type.
  auto out = OpenForSend(std::stop_token(), "NUL");
  ASSERT_FALSE(out);
  EXPECT_TRUE(core::Is(out.error(), ErrNotAFile)) << out.error().Message();
}

TEST(OpenForSendWinTest, TakesTheNameAfterEitherSeparator) {
  TempFolder dir;
  test::WriteFile(dir.Path("sub.txt"), "abc");
  std::string path = dir.Path("sub.txt");
  // Windows accepts both separators, so the rewritten path still opens the same file, but a search
  // for backslashes alone would not find the name.
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  auto out = OpenForSend(std::stop_token(), path);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->name, "sub.txt");
}

TEST(DownloadsDirWinTest, GivesAnExistingFolder) {
  auto dir = DownloadsDir();
  ASSERT_TRUE(dir) << dir.error().Message();
  // The folder must really exist, as ReceiveToDir does not create it.
  EXPECT_TRUE(std::filesystem::is_directory(test::U8Path(*dir))) << *dir;
}

TEST(FreeSpaceWinTest, ReportsTheFolder) {
  TempFolder dir;
  auto free = FreeSpace(dir.Path());
  ASSERT_TRUE(free) << free.error().Message();
  EXPECT_GT(*free, 0u);
  // A missing folder must give an error, not a free space of zero.
  EXPECT_FALSE(FreeSpace(dir.Path("missing")));
}

}  // namespace
}  // namespace ovrix::transfer
