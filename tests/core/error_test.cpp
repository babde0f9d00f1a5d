#include "core/error.h"

#include <gtest/gtest.h>

namespace ovrix::core {
namespace {

const Error kGone = Error::New("capture: monitor gone");
const Error kUnusable = Error::New("encode: no usable encoder");

TEST(ErrorTest, IdentityIsNotText) {
  const Error twin = Error::New(kGone.Message());
  EXPECT_EQ(twin.Message(), kGone.Message());
  EXPECT_FALSE(Is(twin, kGone));
  const Error copy = kGone;
  EXPECT_TRUE(Is(copy, kGone));
}

TEST(ErrorTest, WrapKeepsTextAndCause) {
  const Error err = Wrap("open monitor 2", kGone);
  EXPECT_EQ(err.Message(), "open monitor 2: capture: monitor gone");
  EXPECT_TRUE(Is(err, kGone));
  EXPECT_FALSE(Is(err, kUnusable));
  EXPECT_FALSE(Is(kGone, err));
}

TEST(ErrorTest, ErrorfWrapsEveryErrorArgument) {
  const Error cause = Errorf("{}: HRESULT 0x{:08X}", "AcquireNextFrame", 0x887A0026u);
  EXPECT_EQ(cause.Message(), "AcquireNextFrame: HRESULT 0x887A0026");
  EXPECT_TRUE(cause.Causes().empty());

  // "%w: %w": both sides stay recognisable.
  const Error both = Errorf("{}: {}", kGone, cause);
  EXPECT_EQ(both.Message(), "capture: monitor gone: AcquireNextFrame: HRESULT 0x887A0026");
  EXPECT_TRUE(Is(both, kGone));
  EXPECT_TRUE(Is(both, cause));

  // Printing only the text does not wrap.
  const Error text_only = Errorf("stream: {}", kGone.Message());
  EXPECT_FALSE(Is(text_only, kGone));
}

TEST(ErrorTest, IsFindsSentinelsDeepInDoubleChains) {
  // The second cause of a double wrap, itself wrapped many times over.
  Error err = Errorf("{}: {}", kUnusable, kGone);
  for (int i = 0; i < 1000; ++i)
    err = Wrap("retry", err);
  EXPECT_TRUE(Is(err, kGone));
  EXPECT_TRUE(Is(err, kUnusable));
  EXPECT_FALSE(Is(err, Error::New("capture: monitor gone")));
}

TEST(ErrorTest, ResultAndStatusCarryErrors) {
  const auto parse = [](int v) -> Result<int> {
    if (v < 0) return Fail(Wrap("parse", kGone));
    return v * 2;
  };
  ASSERT_TRUE(parse(2).has_value());
  EXPECT_EQ(*parse(2), 4);
  const Result<int> bad = parse(-1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(Is(bad.error(), kGone));
  EXPECT_EQ(fmt::format("{}", bad.error()), "parse: capture: monitor gone");

  const Status ok{};
  EXPECT_TRUE(ok.has_value());
}

}  // namespace
}  // namespace ovrix::core
