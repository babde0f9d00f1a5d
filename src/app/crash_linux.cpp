#include "app/crash_linux.h"

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "app/crash.h"

namespace ovrix::app {
namespace {

constexpr int kFrames = 64;
constexpr std::size_t kAltStack = 64 * 1024;

struct Fatal {
  int signal;
  const char* name;
};
constexpr std::array kFatal = {Fatal{SIGSEGV, "SIGSEGV"}, Fatal{SIGBUS, "SIGBUS"},
                               Fatal{SIGFPE, "SIGFPE"},   Fatal{SIGILL, "SIGILL"},
                               Fatal{SIGABRT, "SIGABRT"}, Fatal{SIGTRAP, "SIGTRAP"},
                               Fatal{SIGSYS, "SIGSYS"}};

// The crash log. Process-wide: the handlers have nowhere else to find it.
std::atomic<int> crashFd{-1};

void writeAll(int fd, const char* data, std::size_t size) {
  while (fd >= 0 && size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void writeBoth(const char* data, std::size_t size) {
  writeAll(crashFd.load(), data, size);
  writeAll(STDERR_FILENO, data, size);
}

void writeBoth(const char* text) {
  writeBoth(text, std::strlen(text));
}

// Decimal digits of v into buf, without the C library; gives the start.
char* formatInt(int v, char* end) {
  unsigned u = v < 0 ? 0U - static_cast<unsigned>(v) : static_cast<unsigned>(v);
  char* p = end;
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (v < 0) *--p = '-';
  return p;
}

void onFatal(int sig, siginfo_t* /*info*/, void* /*context*/) {
  const char* name = "unknown";
  for (const Fatal& f : kFatal) {
    if (f.signal == sig) name = f.name;
  }
  char digits[16];
  char* end = digits + sizeof digits;
  const char* number = formatInt(sig, end);
  writeBoth("fatal signal ");
  writeBoth(number, static_cast<std::size_t>(end - number));
  writeBoth(" (");
  writeBoth(name);
  writeBoth(")\n");
  void* frames[kFrames];
  const int count = backtrace(frames, kFrames);
  if (const int fd = crashFd.load(); fd >= 0) backtrace_symbols_fd(frames, count, fd);
  backtrace_symbols_fd(frames, count, STDERR_FILENO);
  // End as the signal would have without us.
  signal(sig, SIG_DFL);
  raise(sig);
}

[[noreturn]] void onTerminate() {
  const std::string what = TerminateReport();
  writeBoth(what.data(), what.size());
  std::abort();
}

}  // namespace

void InstallCrashReport(int fd) {
  crashFd.store(fd);
  // backtrace loads its unwinder on first use, which may allocate: not
  // something to do inside a signal handler for the first time.
  void* warm[1];
  (void)backtrace(warm, 1);

  // A stack overflow leaves no stack to report on; the main thread gets a
  // spare one. Never freed: it serves until the process ends.
  static std::array<char, kAltStack>& spare = *new std::array<char, kAltStack>;
  stack_t alt{};
  alt.ss_sp = spare.data();
  alt.ss_size = spare.size();
  sigaltstack(&alt, nullptr);

  struct sigaction action {};
  action.sa_sigaction = &onFatal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (const Fatal& f : kFatal)
    sigaction(f.signal, &action, nullptr);
  std::set_terminate(&onTerminate);
}

}  // namespace ovrix::app
