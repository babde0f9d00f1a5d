// Reports of fatal errors into the crash log.
//
// After InstallCrashReport, a fatal signal (a segmentation fault, a bus
// error, an arithmetic error, an illegal instruction, an abort) writes a
// report to the crash log and to standard error, with a stack trace, and
// then ends the process with the same signal. An exception that nothing
// caught writes what it was before the abort. The signal handler only makes
// async-signal-safe calls (write, and the stack trace functions, readied in
// advance).
#ifndef OVRIX_APP_CRASH_LINUX_H_
#define OVRIX_APP_CRASH_LINUX_H_

namespace ovrix::app {

// Takes fd (an open, writable file) for the life of the process and
// installs the handlers. Call once, from the main thread, at start-up.
void InstallCrashReport(int fd);

}  // namespace ovrix::app

#endif  // OVRIX_APP_CRASH_LINUX_H_
