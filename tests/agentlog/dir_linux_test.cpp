/*
 * Checks how Dir picks the cache folder from the environment: an absolute XDG_CACHE_HOME wins,
 * then .cache under HOME, and with neither usable it fails. Each table case sets both variables
 * through scoped objects, calls Dir and compares the path or the start of the error. A last test
 * checks that Dir only names the folder.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "../core/scoped_env.h"
#include "agentlog/dir.h"
#include "temp_folder.h"

namespace ovrix::agentlog {
namespace {

using ovrix::testing::ScopedEnv;

struct DirCase {
  const char* name;
  std::optional<std::string> xdg;
  std::optional<std::string> home;
  std::optional<std::string> want;  // nullopt: an error
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const DirCase& c, std::ostream* os) {
  *os << c.name;
}

class DirTest : public ::testing::TestWithParam<DirCase> {};

TEST_P(DirTest, FollowsTheXDGCacheFolder) {
  const DirCase& c = GetParam();
  // Both variables are controlled in each case, so the environment of the machine running the test
  // cannot decide the result.
  const ScopedEnv xdg("XDG_CACHE_HOME", c.xdg);
  const ScopedEnv home("HOME", c.home);
  auto dir = Dir();
  if (c.want) {
    ASSERT_TRUE(dir) << dir.error().Message();
    EXPECT_EQ(*dir, *c.want);
  } else {
    // The path is streamed only if the assertion fails, which is when dir does hold one.
    ASSERT_FALSE(dir) << *dir;
    EXPECT_EQ(dir.error().Message().rfind("agentlog: no cache folder: ", 0), 0u)
        << dir.error().Message();
  }
}

// A relative rel/cache is never joined to the working directory: with /home/u as HOME it gives way
// to /home/u/.cache, and without a usable HOME the result is an error.
INSTANTIATE_TEST_SUITE_P(
    Environments, DirTest,
    ::testing::Values(DirCase{"AbsoluteXDG", "/var/xdg", "/home/u", "/var/xdg/OVRIX Connect"},
                      DirCase{"RelativeXDGIsIgnored", "rel/cache", "/home/u",
                              "/home/u/.cache/OVRIX Connect"},
                      DirCase{"EmptyXDGIsIgnored", "", "/home/u", "/home/u/.cache/OVRIX Connect"},
                      DirCase{"NoXDG", std::nullopt, "/home/u", "/home/u/.cache/OVRIX Connect"},
                      DirCase{"NoXDGAndNoHome", std::nullopt, std::nullopt, std::nullopt},
                      DirCase{"RelativeXDGAndEmptyHome", "rel/cache", "", std::nullopt}),
    [](const ::testing::TestParamInfo<DirCase>& param) { return param.param.name; });

TEST(DirTest, DoesNotCreateTheFolder) {
  test::TempFolder tmp;
  // The temporary folder exists but its subfolder does not, so one found afterwards would have
  // come from Dir.
  const ScopedEnv xdg("XDG_CACHE_HOME", tmp.Path());
  auto dir = Dir();
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_EQ(*dir, tmp.Path("OVRIX Connect"));
  EXPECT_FALSE(std::filesystem::exists(*dir));
}

}  // namespace
}  // namespace ovrix::agentlog
