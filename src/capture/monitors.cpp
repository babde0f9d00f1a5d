#include "capture/monitors.h"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace ovrix::capture {

core::Result<std::vector<MonitorEntry>> sortMonitors(std::vector<MonitorEntry> entries) {
  if (entries.empty()) return core::Fail(ErrMonitorGone);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const MonitorEntry& a, const MonitorEntry& b) {
                     const Monitor& l = a.Info;
                     const Monitor& r = b.Info;
                     if (l.Primary != r.Primary) return l.Primary;
                     if (l.X != r.X) return l.X < r.X;
                     return l.Y < r.Y;
                   });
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
