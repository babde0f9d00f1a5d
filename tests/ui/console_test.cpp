#include "ui/console.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/signal.h"

namespace ovrix::ui {
namespace {

using namespace std::chrono_literals;

// What a writer received, kept apart from the writer so that a test can see
// the writer go away.
struct Record {
  std::mutex mu;
  std::vector<std::string> lines;
  core::Signal release;   // the writer hangs until this is set
  core::Signal finished;  // set when the last share of the writer goes

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
};

class SlowWriter final : public core::Writer {
 public:
  explicit SlowWriter(std::shared_ptr<Record> record) : record_(std::move(record)) {}
  ~SlowWriter() override { record_->finished.Set(); }
  core::Result<std::size_t> Write(std::string_view data) override {
    (void)record_->release.WaitFor(30s);
    std::lock_guard lock(record_->mu);
    record_->lines.emplace_back(data);
    return data.size();
  }

 private:
  std::shared_ptr<Record> record_;
};

TEST(ConsoleTest, WritesInOrderAndDropsAfterClose) {
  auto record = std::make_shared<Record>();
  record->release.Set();
  Console console(std::make_shared<SlowWriter>(record), 256);
  for (int i = 0; i < 100; ++i) {
    const std::string line = "line " + std::to_string(i) + "\n";
    EXPECT_EQ(console.Write(line).value(), line.size());
  }
  console.Close(5s);
  EXPECT_EQ(console.Write("late\n").value(), 5u);
  const auto lines = record->Lines();
  ASSERT_EQ(lines.size(), 100u);
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(lines[static_cast<std::size_t>(i)], "line " + std::to_string(i) + "\n");
}

TEST(ConsoleTest, AFullQueueDropsAndNobodyWaitsForAStuckWriter) {
  auto record = std::make_shared<Record>();
  {
    Console console(std::make_shared<SlowWriter>(record), 4);
    // The first line may already be in the writer's hands; at most 4 more fit.
    for (int i = 0; i < 10; ++i)
      EXPECT_EQ(console.Write("x\n").value(), 2u);
    console.Close(50ms);  // the writer is stuck: Close gives up after its limit
  }
  record->release.Set();  // the writer finishes what was queued, then ends
  ASSERT_TRUE(record->finished.WaitFor(30s));
  const auto lines = record->Lines();
  EXPECT_GE(lines.size(), 4u);
  EXPECT_LE(lines.size(), 5u);  // one in the writer's hands and a full queue; the rest dropped
}

}  // namespace
}  // namespace ovrix::ui
