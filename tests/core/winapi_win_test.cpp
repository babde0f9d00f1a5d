#include "core/winapi_win.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace ovrix::core {
namespace {

TEST(WinapiTest, SystemErrorsCarryTheSystemMessage) {
  const Error known = SystemError(ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(known.Message().empty());
  std::string lower = known.Message();
  for (char& c : lower)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(lower.find("file"), std::string::npos) << known.Message();
  EXPECT_NE(known.Message().back(), '\n');
  EXPECT_NE(known.Message().back(), '\r');

  // A code the system has no message for.
  EXPECT_EQ(SystemError(0x2000ABCD).Message(), "winapi error #536914893");

  SetLastError(ERROR_ACCESS_DENIED);
  EXPECT_EQ(LastError().Message(), SystemError(ERROR_ACCESS_DENIED).Message());
}

TEST(WinapiTest, WideStringsRoundTripAndRefuseNul) {
  const std::string text = "Zoë \xE2\x82\xAC \xF0\x9F\x98\x80";  // two-unit character last
  auto wide = WideString(text);
  ASSERT_TRUE(wide);
  EXPECT_EQ(*wide, L"Zo\u00EB \u20AC \U0001F600");
  EXPECT_EQ(NarrowString(*wide), text);

  auto nul = WideString(std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().Message(), "text holds a NUL character");
}

TEST(WinapiTest, ProcAddressFindsOnlyWhatIsThere) {
  using TickCount = ULONGLONG(WINAPI*)();
  auto tick = ProcAddress<TickCount>(L"kernel32.dll", "GetTickCount64");
  ASSERT_NE(tick, nullptr);
  EXPECT_GT(tick(), 0u);
  EXPECT_EQ(ProcAddress<TickCount>(L"kernel32.dll", "NoSuchFunctionAnywhere"), nullptr);
  EXPECT_EQ(ProcAddress<TickCount>(L"notloaded-ovrix.dll", "GetTickCount64"), nullptr);
}

}  // namespace
}  // namespace ovrix::core
