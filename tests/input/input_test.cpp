/*
 * Checks which records State hands to its Injector for keys, buttons, wheel turns and moves, with
 * no real input device involved. State owns a Recorder that stores the records in order; a test
 * calls State methods, takes the list and compares it with expected records built by key and
 * mouse. Taking the list also empties it, so a comparison covers just the calls made since the
 * previous one. What State remembers as held shows up through the records that ReleaseAll adds.
 */
#include "input/input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <utility>
#include <variant>
#include <vector>

namespace ovrix::input {

// Readable records in failure messages.
void PrintTo(const mouseInput& m, std::ostream* out) {
  *out << "mouse{dx " << m.dx << ", dy " << m.dy << ", data " << m.data << ", flags 0x" << std::hex
       << m.flags << std::dec << ", type " << m.type << ", time " << m.time << ", extra " << m.extra
       << "}";
}
// GoogleTest finds PrintTo by argument-dependent lookup, so it stays outside the unnamed namespace
// below. std::hex sticks to the stream; without std::dec the later fields would print in
// hexadecimal too.
void PrintTo(const keyInput& k, std::ostream* out) {
  *out << "key{vk " << k.vk << ", flags 0x" << std::hex << k.flags << std::dec << ", scan "
       << k.scan << ", type " << k.type << ", time " << k.time << ", extra " << k.extra << "}";
}

namespace {

using Record = std::variant<mouseInput, keyInput>;

// Keeps every record it is handed, in order.
class Recorder final : public Injector {
 public:
  // Both overloads append to one list, which keeps the order between key and mouse records that
  // the ReleaseAll test compares.
  void Send(const mouseInput& input) override { sent.emplace_back(input); }
  void Send(const keyInput& input) override { sent.emplace_back(input); }

  // The records so far, which are forgotten.
  std::vector<Record> Take() { return std::exchange(sent, {}); }

  std::vector<Record> sent;
};

keyInput key(std::uint16_t vk, std::uint32_t flags) {
  keyInput record;
  record.vk = vk;
  record.flags = flags;
  return record;
}

mouseInput mouse(std::uint32_t flags, std::int32_t dx = 0, std::int32_t dy = 0,
                 std::uint32_t data = 0) {
  mouseInput record;
  record.dx = dx;
  record.dy = dy;
  record.data = data;
  record.flags = flags;
  return record;
}

// GoogleTest builds a new fixture for each test, so no held key or button carries over from one
// test to the next.
class StateTest : public ::testing::Test {
 protected:
  StateTest() {
    auto recorder = std::make_unique<Recorder>();
    // The raw pointer has to be taken before the move below, which leaves recorder null.
    recorder_ = recorder.get();
    state_ = std::make_unique<State>(std::move(recorder));
  }

  State& state() { return *state_; }
  std::vector<Record> Sent() { return recorder_->Take(); }

 private:
  Recorder* recorder_ = nullptr;  // owned by state_
  std::unique_ptr<State> state_;
};

TEST(RecordsTest, HaveTheWindowsTypesAndFlags) {
  EXPECT_EQ(mouseInput{}.type, 0U);
  EXPECT_EQ(keyInput{}.type, 1U);
  EXPECT_EQ(kMouseMoveTo, 0xC001U);
  // The counter is wider than a key code: a 16-bit one would wrap from 0xFFFF to 0 and the loop
  // would never end.
  for (std::uint32_t vk = 0; vk <= 0xFFFF; ++vk) {
    const bool want = (vk >= 33 && vk <= 40) || vk == 45 || vk == 46 || vk == 91 || vk == 92 ||
                      vk == 93 || vk == 111;
    EXPECT_EQ(isExtendedKey(static_cast<std::uint16_t>(vk)), want) << vk;
  }
}

TEST_F(StateTest, KeysCarryTheExtendedFlagOnPressAndRelease) {
  struct Case {
    std::uint16_t vk;
    bool down;
    std::uint32_t flags;
  };
  const Case cases[] = {
      {46, true, kKeyExtended},             // Delete
      {46, false, kKeyExtended | kKeyUp},   //
      {65, true, 0},                        // A
      {65, false, kKeyUp},                  //
      {39, true, kKeyExtended},             // Right arrow
      {111, false, kKeyExtended | kKeyUp},  // keypad Divide
      {13, true, 0},                        // Return
      {0xA3, true, 0},                      // right Control: not extended
  };
  for (const Case& c : cases) {
    state().Key(c.vk, c.down);
    EXPECT_EQ(Sent(), std::vector<Record>{key(c.vk, c.flags)})
        << c.vk << (c.down ? " down" : " up");
  }
  state().Key(0, true);
  state().Key(0, false);
  EXPECT_TRUE(Sent().empty()) << "virtual-key code 0";
}

TEST_F(StateTest, ButtonsZeroToTwoOnly) {
  struct Case {
    std::int64_t button;
    bool down;
    std::uint32_t flags;
  };
  const Case cases[] = {
      {0, true, kMouseLeftDown},  {0, false, kMouseLeftUp},   {1, true, kMouseMiddleDown},
      {1, false, kMouseMiddleUp}, {2, true, kMouseRightDown}, {2, false, kMouseRightUp},
  };
  for (const Case& c : cases) {
    state().Button(c.button, c.down);
    EXPECT_EQ(Sent(), std::vector<Record>{mouse(c.flags)})
        << c.button << (c.down ? " down" : " up");
  }
  EXPECT_EQ(kMouseLeftDown, 0x0002U);
  EXPECT_EQ(kMouseMiddleUp, 0x0040U);
  EXPECT_EQ(kMouseRightDown, 0x0008U);

  // The low 32 bits of 1 << 40 are all zero, so narrowing the number before the range check would
  // turn it into button 0, the left one.
  for (std::int64_t button : {std::int64_t{3}, std::int64_t{-1}, std::int64_t{1} << 40}) {
    state().Button(button, true);
    EXPECT_TRUE(Sent().empty()) << button;
  }
  state().ReleaseAll();
  EXPECT_TRUE(Sent().empty()) << "an ignored button was remembered";
}

TEST_F(StateTest, WheelHandsOnTheBitsOfTheMovement) {
  // The smallest 32-bit value has no positive counterpart, so it shows that the movement is passed
  // on without being negated.
  for (std::int32_t dy : {120, -120, -1, -360, std::numeric_limits<std::int32_t>::min()}) {
    state().Wheel(dy);
    EXPECT_EQ(Sent(), std::vector<Record>{mouse(kMouseWheel, 0, 0, static_cast<std::uint32_t>(dy))})
        << dy;
  }
  state().Wheel(-120);
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 1U);
  // As an unsigned 32-bit value, -120 is 4294967296 - 120 = 4294967176, or 0xFFFFFF88; wheelDelta
  // must turn it back into -120.
  EXPECT_EQ(std::get<mouseInput>(sent[0]).data, 0xFFFFFF88U);
  EXPECT_EQ(wheelDelta(std::get<mouseInput>(sent[0])), -120);
}

TEST_F(StateTest, MoveToIsOneAbsoluteMoveOverTheVirtualDesktop) {
  state().MoveTo(32768, 65535);
  state().MoveTo(0, 1);
  EXPECT_EQ(Sent(), (std::vector<Record>{mouse(0xC001, 32768, 65535), mouse(0xC001, 0, 1)}));
  state().ReleaseAll();
  EXPECT_TRUE(Sent().empty()) << "a move is not a button";
}

TEST_F(StateTest, ReleaseAllLetsGoOfKeysThenButtonsOnce) {
  state().Key(17, true);  // Control
  state().Key(39, true);  // Right arrow
  state().Key(65, true);  // A, released below
  state().Key(65, false);
  state().Key(27, false);  // Escape, released without a press: sent, not remembered
  state().Button(0, true);
  state().Button(2, true);
  state().Button(2, false);
  // Eight calls give eight records, and this check also clears them, leaving the next list to
  // ReleaseAll alone.
  ASSERT_EQ(Sent().size(), 8U);

  state().ReleaseAll();
  auto sent = Sent();
  // Still held are keys 17 and 39 and button 0.
  ASSERT_EQ(sent.size(), 3U);
  // Keys first, in any order.
  std::vector<Record> keys(sent.begin(), sent.begin() + 2);
  const std::vector<Record> want_keys = {key(17, kKeyUp), key(39, kKeyUp | kKeyExtended)};
  EXPECT_TRUE(std::ranges::is_permutation(keys, want_keys));
  EXPECT_EQ(sent[2], Record{mouse(kMouseLeftUp)});

  state().ReleaseAll();
  EXPECT_TRUE(Sent().empty());

  // Pressing twice still needs one release; a key pressed again after
  // ReleaseAll is remembered again.
  state().Key(17, true);
  state().Key(17, true);
  state().Button(1, true);
  // Drops the three press records so that the comparison below sees releases only.
  Sent();
  state().ReleaseAll();
  EXPECT_EQ(Sent(), (std::vector<Record>{key(17, kKeyUp), mouse(kMouseMiddleUp)}));
}

}  // namespace
}  // namespace ovrix::input
