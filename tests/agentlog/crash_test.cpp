/*
 * Checks what OpenCrash leaves on disk: a usable agent-crash.log, and the right earlier content in
 * agent-crash.log.1. A table drives the successful runs, each preparing a temporary folder,
 * opening the log and reading both files back. A separate test covers a folder that cannot be
 * created.
 */
#include "agentlog/crash.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "temp_folder.h"

namespace ovrix::agentlog {
namespace {

using test::Exists;
using test::ReadFile;
using test::TempFolder;
using test::WriteFile;

struct CrashCase {
  const char* name;
  std::optional<std::string> previous;  // agent-crash.log before the run
  std::optional<std::string> older;     // agent-crash.log.1 before the run
  std::optional<std::string> kept;      // agent-crash.log.1 after OpenCrash
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const CrashCase& c, std::ostream* os) {
  *os << c.name;
}

class CrashTest : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashTest, StartsEmptyAndKeepsTheLastNonEmptyLog) {
  const CrashCase& c = GetParam();
  TempFolder tmp;
  const std::string folder = tmp.Path("cache/OVRIX Connect");
  const std::string path = folder + "/agent-crash.log";
  // The folder is made only when a file has to go into it, so the first-run case leaves both
  // levels, cache and OVRIX Connect, to OpenCrash.
  if (c.previous || c.older) std::filesystem::create_directories(folder);
  if (c.previous) WriteFile(path, *c.previous);
  if (c.older) WriteFile(path + ".1", *c.older);

  auto crash = OpenCrash(folder);
  ASSERT_TRUE(crash) << crash.error().Message();
  EXPECT_TRUE(crash->Valid());
  ASSERT_TRUE(Exists(path));
  EXPECT_EQ(ReadFile(path), "");
  if (c.kept) {
    EXPECT_EQ(ReadFile(path + ".1"), *c.kept);
  } else {
    // An unset kept demands that there is no copy at all, not merely an empty one.
    EXPECT_FALSE(Exists(path + ".1"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, CrashTest,
    ::testing::Values(
        CrashCase{"FirstRunCreatesTheFolder", std::nullopt, std::nullopt, std::nullopt},
        CrashCase{"NonEmptyLogIsKept", "fatal error\n", std::nullopt, "fatal error\n"},
        CrashCase{"NonEmptyLogReplacesTheOlderCopy", "fatal error\n", "older\n", "fatal error\n"},
        CrashCase{"EmptyLogIsNotKept", "", "older\n", "older\n"}),
    [](const ::testing::TestParamInfo<CrashCase>& param) { return param.param.name; });

TEST(CrashTest, FailsWhenTheFolderCannotBeMade) {
  TempFolder tmp;
  // A plain file in the parent's place makes creating plain/sub fail even for a user with full
  // rights.
  WriteFile(tmp.Path("plain"), "a file, not a folder");
  auto crash = OpenCrash(tmp.Path("plain/sub"));
  ASSERT_FALSE(crash);
  // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
  // rest open.
  EXPECT_EQ(crash.error().Message().rfind("agentlog: create folder ", 0), 0u)
      << crash.error().Message();
}

}  // namespace
}  // namespace ovrix::agentlog
