// The time zone comes from TZ, set the POSIX way; log_win_test.cpp is the
// Windows twin.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>

#include "core/log.h"

namespace ovrix::core {
namespace {

TEST(LogTest, PrefixIsLocalDateAndTime) {
  // 2026-01-02 03:04:05 UTC, read in a zone five hours behind.
  ::setenv("TZ", "EST5", 1);
  ::tzset();
  const auto when = std::chrono::system_clock::from_time_t(1767323045);
  EXPECT_EQ(LogPrefix(when), "2026/01/01 22:04:05 ");
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace ovrix::core
