/*
 * Checks how a listing of monitors is put in order and then looked up by index. The tests build
 * entries with At, pass them through sortMonitors and tell the results apart by their handles,
 * which are arbitrary small numbers here. Position after sorting is what becomes the index, so
 * monitorAt is tried on a sorted list. An empty listing and an index outside the list both give
 * ErrMonitorGone.
 */
#include "capture/monitors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovrix::capture {
namespace {

MonitorEntry At(int x, int y, bool primary, MonitorHandle handle) {
  return {{.X = x, .Y = y, .W = 100, .H = 100, .Primary = primary}, handle};
}

// The handles in sorted order, and each Index equal to its position.
std::vector<MonitorHandle> Order(const std::vector<MonitorEntry>& sorted) {
  std::vector<MonitorHandle> handles;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    // EXPECT rather than ASSERT, since ASSERT macros can only be used in functions that return
    // void.
    EXPECT_EQ(sorted[i].Info.Index, static_cast<int>(i));
    handles.push_back(sorted[i].Handle);
  }
  return handles;
}

TEST(SortMonitorsTest, PrimaryFirstThenByXThenByY) {
  struct Case {
    std::string name;
    std::vector<MonitorEntry> listed;
    std::vector<MonitorHandle> want;
  };
  // In the stacked case the primary, 2, leads; then Y -1080 (handle 3) goes before Y 1080 (handle
  // 1) at the same X.
  const Case cases[] = {
      {"primary on the right", {At(-1920, 0, false, 1), At(0, 0, true, 2)}, {2, 1}},
      {"primary and two stacked at the same X",
       {At(1920, 1080, false, 1), At(0, 0, true, 2), At(1920, -1080, false, 3)},
       {2, 3, 1}},
      {"no primary",
       {At(50, 0, false, 1), At(-50, 10, false, 2), At(-50, -10, false, 3)},
       {3, 2, 1}},
      // Equal places keep the system's order.
      {"ties are stable", {At(0, 0, false, 1), At(0, 0, false, 2), At(0, 0, false, 3)}, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    auto sorted = sortMonitors(c.listed);
    ASSERT_TRUE(sorted) << c.name;
    EXPECT_EQ(Order(*sorted), c.want) << c.name;
  }
}

TEST(SortMonitorsTest, NoMonitorIsMonitorGone) {
  auto sorted = sortMonitors({});
  ASSERT_FALSE(sorted);
  EXPECT_EQ(sorted.error(), ErrMonitorGone);
}

TEST(MonitorAtTest, AnIndexOutsideTheListIsMonitorGone) {
  auto sorted = sortMonitors({At(0, 0, true, 7), At(100, 0, false, 8)});
  ASSERT_TRUE(sorted);
  auto last = monitorAt(*sorted, 1);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Handle, 8U);
  EXPECT_EQ(last->Info.Index, 1);
  for (int index : {-1, 2, 1000}) {
    auto entry = monitorAt(*sorted, index);
    ASSERT_FALSE(entry) << index;
    EXPECT_EQ(entry.error(), ErrMonitorGone) << index;
  }
}

}  // namespace
}  // namespace ovrix::capture
