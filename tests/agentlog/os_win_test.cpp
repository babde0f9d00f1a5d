// What only Windows shows: the log folder under the local application-data
// folder, names outside ASCII through the wide-character calls, and rotation
// while another program holds the log open.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "agentlog/crash.h"
#include "agentlog/dir.h"
#include "agentlog/file.h"
#include "temp_folder.h"

namespace ovrix::agentlog {
namespace {

using test::Exists;
using test::ReadFile;
using test::TempFolder;
using test::WriteFile;

std::filesystem::path FromUtf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string ReadUtf8Path(std::string_view path) {
  std::ifstream in(FromUtf8(path), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(DirWinTest, IsTheLocalApplicationDataFolder) {
  // The environment names the same folder as the known-folder call, by
  // another road.
  const char* local = std::getenv("LOCALAPPDATA");
  ASSERT_NE(local, nullptr);
  auto dir = Dir();
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_EQ(*dir, std::string(local) + "\\OVRIX Connect");
}

// A user name, and so the profile folder, may hold any character: folder
// and file names go to Windows as UTF-16, never in the local code page.
TEST(FileWinTest, NamesOutsideAsciiWorkForTheLogAndTheCrashLog) {
  TempFolder tmp;
  const std::string folder = tmp.Path() + "\\Jos\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC\\OVRIX Connect";
  auto crash = OpenCrash(folder);
  ASSERT_TRUE(crash) << crash.error().Message();

  FileOptions options;
  options.max_bytes = 8;
  auto file = File::Open(folder + "\\agent.log", options);
  ASSERT_TRUE(file) << file.error().Message();
  ASSERT_TRUE((*file)->Write("first\n"));
  ASSERT_TRUE((*file)->Write("second\n"));  // rotates: 6 + 7 bytes pass 8
  ASSERT_TRUE((*file)->Close());

  EXPECT_TRUE(std::filesystem::exists(FromUtf8(folder + "\\agent-crash.log")));
  EXPECT_EQ(ReadUtf8Path(folder + "\\agent.log"), "second\n");
  EXPECT_EQ(ReadUtf8Path(folder + "\\agent.log.1"), "first\n");
}

// Another program reading the log without letting it be renamed (no
// FILE_SHARE_DELETE), as many viewers do: rotation empties the file in
// place, and rotates normally again once the program lets go.
TEST(FileWinTest, RotationWhileAnotherProgramHoldsTheLogEmptiesItInPlace) {
  TempFolder tmp;
  const std::string path = tmp.Path("agent.log");
  WriteFile(path, "sixteen bytes..\n");

  const std::wstring wide = FromUtf8(path).wstring();
  HANDLE viewer = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(viewer, INVALID_HANDLE_VALUE);

  FileOptions options;
  options.max_bytes = 16;
  auto file = File::Open(path, options);
  ASSERT_TRUE(file) << file.error().Message();
  ASSERT_TRUE((*file)->Write("after\n"));
  EXPECT_EQ(ReadFile(path), "after\n");
  EXPECT_FALSE(Exists(path + ".1"));
  EXPECT_FALSE(Exists(path + ".rotating"));

  CloseHandle(viewer);
  ASSERT_TRUE((*file)->Write("sixteen more..\n"));  // 6 + 15 bytes pass 16
  EXPECT_EQ(ReadFile(path), "sixteen more..\n");
  EXPECT_EQ(ReadFile(path + ".1"), "after\n");
}

}  // namespace
}  // namespace ovrix::agentlog
