#include "capture/monitors.h"

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <utility>

namespace ovrix::capture {

core::Result<std::vector<MonitorEntry>> sortMonitors(std::vector<MonitorEntry> entries) {
  if (entries.empty()) return core::Fail(ErrMonitorGone);
  // Primary first, then left to right and top to bottom; monitors in the
  // same place keep the system's order. (std::sort over positions with the
  // position as the last key, not std::stable_sort, whose libstdc++ 12 form
  // calls a function clang 19 warns about as deprecated.)
  const auto before = [&entries](std::size_t a, std::size_t b) {
    const Monitor& l = entries[a].Info;
    const Monitor& r = entries[b].Info;
    if (l.Primary != r.Primary) return l.Primary;
    if (l.X != r.X) return l.X < r.X;
    if (l.Y != r.Y) return l.Y < r.Y;
    return a < b;
  };
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::ranges::sort(order, before);
  std::vector<MonitorEntry> sorted;
  sorted.reserve(entries.size());
  for (const std::size_t i : order)
    sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
  for (std::size_t i = 0; i < entries.size(); ++i)
    entries[i].Info.Index = static_cast<int>(i);
  return entries;
}

core::Result<MonitorEntry> monitorAt(std::span<const MonitorEntry> sorted, int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= sorted.size()) {
    return core::Fail(ErrMonitorGone);
  }
  return sorted[static_cast<std::size_t>(index)];
}

core::Result<std::vector<Monitor>> Monitors() {
  auto listed = enumMonitors();
  if (!listed) return core::Fail(listed.error());
  auto entries = sortMonitors(std::move(*listed));
  if (!entries) return core::Fail(entries.error());
  std::vector<Monitor> monitors;
  monitors.reserve(entries->size());
  for (const MonitorEntry& entry : *entries)
    monitors.push_back(entry.Info);
  return monitors;
}

}  // namespace ovrix::capture
