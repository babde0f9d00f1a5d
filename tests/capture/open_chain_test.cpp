/*
 * Checks how openChain chooses between two ways of opening a capturer, with fakes in place of a
 * real desktop. A FakeMethod succeeds or fails as told, and the FakeCapturer it makes carries the
 * method's name, so a test can see which one opened it. A first success or a capture error ends
 * the chain at once, while another failure moves on to the second method.
 */
#include "capture/open_chain.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace ovrix::capture {
namespace {

class FakeCapturer final : public Capturer {
 public:
  explicit FakeCapturer(std::string from) : From(std::move(from)) {}
  core::Status Close() override { return {}; }
  core::Result<Frame> Next(std::stop_token) override { return Frame{}; }
  std::string From;
};

// A method that fails with failure when it has one, and counts its calls.
struct FakeMethod {
  std::string name;
  std::optional<core::Error> failure;
  int calls = 0;

  OpenMethod Method() {
    // The lambda holds a pointer to this FakeMethod, so the object must stay in place until
    // openChain has returned.
    return {name, [this](int) -> core::Result<std::unique_ptr<Capturer>> {
              ++calls;
              if (failure) return core::Fail(*failure);
              return std::make_unique<FakeCapturer>(name);
            }};
  }
};

std::string From(const core::Result<std::unique_ptr<Capturer>>& opened) {
  // Callers must first assert that opened holds a value; the reference cast throws std::bad_cast
  // if the capturer isn't a fake.
  return dynamic_cast<const FakeCapturer&>(**opened).From;
}

TEST(OpenChainTest, PrefersTheFirstMethod) {
  FakeMethod first{"first", std::nullopt};
  FakeMethod second{"second", std::nullopt};
  auto opened = openChain(0, first.Method(), second.Method());
  ASSERT_TRUE(opened);
  EXPECT_EQ(From(opened), "first");
  EXPECT_EQ(second.calls, 0);
}

TEST(OpenChainTest, CaptureErrorsAreReturnedWithoutTryingTheFallback) {
  for (const core::Error& cause : {ErrDesktopUnavailable, ErrMonitorGone}) {
    // The capture error is wrapped in another one, so openChain has to look through the wrapping
    // to recognise it.
    const core::Error failure = core::Errorf("first: {}", cause);
    FakeMethod first{"first", failure};
    FakeMethod second{"second", std::nullopt};
    auto opened = openChain(3, first.Method(), second.Method());
    ASSERT_FALSE(opened);
    // The error comes back as it was, without the method's name put in front.
    EXPECT_EQ(opened.error(), failure);
    EXPECT_EQ(second.calls, 0);
  }
}

TEST(OpenChainTest, OtherFailuresFallBack) {
  FakeMethod first{"first", core::Error::New("no MIT-SHM")};
  FakeMethod second{"second", std::nullopt};
  auto opened = openChain(0, first.Method(), second.Method());
  ASSERT_TRUE(opened);
  EXPECT_EQ(From(opened), "second");
}

TEST(OpenChainTest, BothFailingQuotesTheFirstAndWrapsTheSecond) {
  const core::Error first_failure = core::Error::New("no MIT-SHM");
  const core::Error second_failure = core::Errorf("cannot read: {}", ErrDesktopUnavailable);
  FakeMethod first{"xshm", first_failure};
  FakeMethod second{"xgetimage", second_failure};
  auto opened = openChain(0, first.Method(), second.Method());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Message(),
            "xshm: no MIT-SHM; xgetimage: cannot read: capture: desktop unavailable");
  EXPECT_TRUE(core::Is(opened.error(), second_failure));
  EXPECT_TRUE(core::Is(opened.error(), ErrDesktopUnavailable));
  // The first failure appears only as text in the message, so Is can't find it; the second is
  // wrapped and can be found.
  EXPECT_FALSE(core::Is(opened.error(), first_failure));
}

}  // namespace
}  // namespace ovrix::capture
