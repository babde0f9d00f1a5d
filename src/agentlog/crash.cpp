#include "agentlog/crash.h"

#include <string>

#include "agentlog/os.h"

namespace ovrix::agentlog {

core::Result<Handle> OpenCrash(std::string_view folder) {
  const std::string dir(folder);
  if (core::Status s = os::MakeDirs(dir); !s) {
    return core::Fail(core::Errorf("agentlog: create folder {}: {}", dir, s.error()));
  }
  const std::string path = os::Join(dir, kCrashName);
  // An empty crash log means the last run ended without a report; keeping it
  // would push out the last real one.
  if (core::Result<std::uint64_t> size = os::PathSize(path); size && *size > 0) {
    const std::string previous = path + ".1";
    static_cast<void>(os::Remove(previous));
    static_cast<void>(os::Rename(path, previous));
  }
  core::Result<Handle> h = os::OpenFile(path, os::OpenMode::kEmpty);
  if (!h) return core::Fail(core::Errorf("agentlog: open {}: {}", path, h.error()));
  return h;
}

}  // namespace ovrix::agentlog
