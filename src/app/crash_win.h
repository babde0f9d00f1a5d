// Reports of fatal errors into the crash log, on Windows.
//
// After InstallCrashReport, a structured exception that nothing handles (an
// access violation, a division by zero, an illegal instruction, a stack
// overflow where Windows still runs the filter, ...) on any thread writes a
// report to the crash log and to standard error, if the process has one: the
// exception's code and name, the address it names for an access violation,
// and the stack as module+offset frames (resolve them with addr2line against
// the same build). The process then ends with the exception's code as its
// exit status. An exception that nothing caught writes what it was before
// the abort.
//
// The report is written without allocating memory: the heap may be what
// broke.
#ifndef OVRIX_APP_CRASH_WIN_H_
#define OVRIX_APP_CRASH_WIN_H_

#include <cstdint>

namespace ovrix::app {

// Takes file (the value of an open, writable HANDLE, as agentlog::Handle's
// Release gives it) for the life of the process and installs the handlers.
// Call once, from the main thread, at start-up.
void InstallCrashReport(std::intptr_t file);

}  // namespace ovrix::app

#endif  // OVRIX_APP_CRASH_WIN_H_
