// What the crash report says on every platform.
#ifndef OVRIX_APP_CRASH_H_
#define OVRIX_APP_CRASH_H_

#include <string>

namespace ovrix::app {

// The report's line, ending in a newline, for std::terminate: the uncaught
// exception's message when there is one. Call from a terminate handler.
[[nodiscard]] std::string TerminateReport();

}  // namespace ovrix::app

#endif  // OVRIX_APP_CRASH_H_
