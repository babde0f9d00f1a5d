// The time zone comes from TZ, set the C runtime's way on Windows;
// log_posix_test.cpp is the POSIX twin.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>

#include "core/log.h"

namespace ovrix::core {
namespace {

TEST(LogTest, PrefixIsLocalDateAndTime) {
  // 2026-01-02 03:04:05 UTC, read in a zone five hours behind.
  ASSERT_EQ(::_putenv_s("TZ", "EST5"), 0);
  ::_tzset();
  const auto when = std::chrono::system_clock::from_time_t(1767323045);
  EXPECT_EQ(LogPrefix(when), "2026/01/01 22:04:05 ");
  ASSERT_EQ(::_putenv_s("TZ", ""), 0);
  ::_tzset();
}

}  // namespace
}  // namespace ovrix::core
