// The crash log: the file the runtime writes fatal-error reports to.
//
// Each run starts an empty crash log and keeps the last non-empty one as
// "agent-crash.log.1", so a crash survives one restart for the user to send in.
#ifndef OVRIX_AGENTLOG_CRASH_H_
#define OVRIX_AGENTLOG_CRASH_H_

#include <string_view>

#include "agentlog/handle.h"
#include "core/error.h"

namespace ovrix::agentlog {

inline constexpr std::string_view kCrashName = "agent-crash.log";

// Creates folder and its missing parents (0700); moves a non-empty
// "agent-crash.log" there to "agent-crash.log.1" (replacing it; failures to
// do so are ignored); then opens "agent-crash.log" write-only, created 0600
// and emptied. The start-up hands the handle's native value to the runtime.
// Fails with "agentlog: create folder ..." or "agentlog: open ...". Call it
// once, at start-up.
[[nodiscard]] core::Result<Handle> OpenCrash(std::string_view folder);

}  // namespace ovrix::agentlog

#endif  // OVRIX_AGENTLOG_CRASH_H_
