#include "core/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

namespace ovrix::core {
namespace {

class CaptureSink final : public LogSink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(LogTest, LogfStampsEachLineAndReachesTheSink) {
  auto sink = std::make_shared<CaptureSink>();
  const auto previous = SetLogSink(sink);
  Logf("signalling: {}", "closed");
  Logf("already ended\n");
  SetLogSink(previous);
  Logf("not captured");

  const auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  const std::regex stamped(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, stamped)) << lines[0];
  EXPECT_EQ(m[1], "signalling: closed");
  ASSERT_TRUE(std::regex_match(lines[1], m, stamped)) << lines[1];
  EXPECT_EQ(m[1], "already ended");
}

}  // namespace
}  // namespace ovrix::core
