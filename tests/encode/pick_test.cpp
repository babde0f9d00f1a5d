/*
 * Runs pick over ordered lists of fake candidates and checks which one wins, what the error says
 * when none does, and when the walk stops. scriptedHooks plays the supervising side and logs the
 * skip and begin calls it gets, while a fakeRecord shared by a test's candidates logs what
 * happened to their codecs. Read together, the two logs show both what pick asked and what it then
 * did.
 */
#include "encode/pick.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "encode/encoder.h"
#include "fake_codec.h"

namespace ovrix::encode {
namespace {

// Hooks as a supervisor would answer them, without threads: skips the steps in
// hung, answers begin false from the step named abandonAt on, records the calls.
struct scriptedHooks {
  std::set<std::string> hung;
  std::string abandonAt;
  std::vector<std::string> calls;
  bool abandoned = false;

  // The lambdas capture this, so the scriptedHooks object must stay in place and outlive the hooks
  // it hands out.
  setupHooks hooks() {
    return setupHooks{
        .skip =
            [this](const std::string& step) {
              calls.push_back("skip " + step);
              return hung.contains(step);
            },
        .begin =
            [this](const std::string& step) {
              calls.push_back("begin " + step);
              // The flag is sticky: after the abandonAt step every later begin is refused too,
              // whatever its name.
              abandoned = abandoned || step == abandonAt;
              return !abandoned;
            },
        .finish = [](const core::Status&) { return true; },
    };
  }
};

const encoderSettings kSettings{.width = 4, .height = 2, .fps = 30, .kbps = 100};

TEST(PickTest, TakesTheFirstCandidateThatPassesAndCollectsNothing) {
  auto record = std::make_shared<fakeRecord>();
  const std::vector<candidate> candidates = {fakeCandidate("first", {}, record),
                                             fakeCandidate("second", {}, record)};
  scriptedHooks hooks;
  core::Result<chosen> picked = pick(candidates, hooks.hooks(), kSettings);
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->name, "first (fake)");
  EXPECT_NE(picked->active, nullptr);
  // Each candidate is asked for by skip and then begin. The first success ends the walk, so no
  // call names second.
  EXPECT_EQ(hooks.calls, (std::vector<std::string>{"skip first", "begin first"}));
  EXPECT_EQ(record->count("make second"), 0);
}

TEST(PickTest, RejectedCandidatesAreDestroyedAndTheNextIsTried) {
  auto record = std::make_shared<fakeRecord>();
  const std::vector<candidate> candidates = {
      fakeCandidate("high", {.profileIdc = 100}, record),
      fakeCandidate("buffering", {.holds = 2}, record),
      fakeCandidate("stubborn", {.ignoresKeyframes = true}, record),
      fakeCandidate("good", {}, record),
  };
  scriptedHooks hooks;
  core::Result<chosen> picked = pick(candidates, hooks.hooks(), kSettings);
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->name, "good (fake)");
  // The count is read while picked still holds the winner, so 3 means the rejected codecs alone; 4
  // would mean that the chosen one was torn down too.
  EXPECT_EQ(record->count("destroy"), 3);
}

TEST(PickTest, NoCandidateListsEveryFailureOnePerLine) {
  auto record = std::make_shared<fakeRecord>();
  const core::Error refused = core::Error::New("refuses baseline");
  const std::vector<candidate> candidates = {
      fakeCandidate("gpu", {.makeFailure = refused}, record),
      fakeCandidate("hung one", {}, record),
      fakeCandidate("buffering", {.holds = 1}, record),
      fakeCandidate("high", {.profileIdc = 100}, record),
      fakeCandidate("stubborn", {.ignoresKeyframes = true}, record),
  };
  scriptedHooks hooks{.hung = {"hung one"}};
  // The last argument seeds the failure list: its entry comes before those of the candidates.
  core::Result<chosen> picked =
      pick(candidates, hooks.hooks(), kSettings, {"encoder list: hung earlier"});
  ASSERT_FALSE(picked);
  EXPECT_EQ(picked.error().Message(),
            "encode: no usable encoder: encoder list: hung earlier\n"
            "gpu: refuses baseline\n"
            "hung one: hung earlier\n"
            "buffering: no output for a test frame: it buffers frames\n"
            "high: produced profile_idc 100, not baseline\n"
            "stubborn: ignores a request for a keyframe");
  EXPECT_TRUE(core::Is(picked.error(), ErrNoUsableEncoder));
  // A candidate's error goes in as text only, so Is finds ErrNoUsableEncoder but not the cause.
  EXPECT_FALSE(core::Is(picked.error(), refused));
  EXPECT_EQ(record->count("make hung one"), 0);
  // Five candidates but three codecs: gpu failed to make one and hung one was skipped.
  EXPECT_EQ(record->count("destroy"), 3);
}

TEST(PickTest, AbandonedWorkerStopsAtOnce) {
  auto record = std::make_shared<fakeRecord>();
  const std::vector<candidate> candidates = {
      fakeCandidate("first", {.makeFailure = core::Error::New("no device")}, record),
      fakeCandidate("second", {}, record),
      fakeCandidate("third", {}, record),
  };
  scriptedHooks hooks{.abandonAt = "second"};
  core::Result<chosen> picked = pick(candidates, hooks.hooks(), kSettings);
  ASSERT_FALSE(picked);
  // Abandonment replaces the collected failures, so the earlier "no device" does not show up here.
  EXPECT_EQ(picked.error(), ErrSetupAbandoned);
  EXPECT_EQ(hooks.calls,
            (std::vector<std::string>{"skip first", "begin first", "skip second", "begin second"}));
  EXPECT_EQ(record->count("make second"), 0);
  EXPECT_EQ(record->count("make third"), 0);
}

}  // namespace
}  // namespace ovrix::encode
