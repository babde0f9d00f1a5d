#include "capture/testing/xvfb.h"

#include <gtest/gtest.h>

#include <string>

namespace ovrix::capture::testing {
namespace {

TEST(XvfbTest, AServerThatCannotStartFailsWithItsOwnMessage) {
  auto server = Xvfb::Start({.Extra = {"-no-such-option"}});
  ASSERT_FALSE(server);
  const std::string& message = server.error().Message();
  EXPECT_NE(message.find("Xvfb exited before reporting a display"), std::string::npos) << message;
  EXPECT_NE(message.find("Unrecognized option: -no-such-option"), std::string::npos) << message;
}

}  // namespace
}  // namespace ovrix::capture::testing
