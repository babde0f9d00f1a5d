#include "app/crash_win.h"

#include <windows.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "app/crash.h"

namespace ovrix::app {
namespace {

constexpr int kFrames = 64;
// Stack kept back for the filter when the main thread's stack overflows.
constexpr ULONG kStackGuarantee = 64 * 1024;
// How long a second thread that crashes waits for the first one's report,
// which ends the process.
constexpr DWORD kOtherReportWaitMs = 10000;

// The code of a C++ exception of GCC's runtime on its way up the stack. When
// nothing catches it, it reaches the unhandled-exception filter, which must
// let it continue so that the runtime can call std::terminate. The low bits
// tell throw, unwind and forced unwind apart.
constexpr DWORD kGccExceptionMask = 0x20ffffff;
constexpr DWORD kGccException = 0x20474343;  // 'GCC' with bit 29, the customer bit

struct Known {
  DWORD code;
  const char* name;
};
constexpr std::array kKnown = {
    Known{EXCEPTION_ACCESS_VIOLATION, "EXCEPTION_ACCESS_VIOLATION"},
    Known{EXCEPTION_ARRAY_BOUNDS_EXCEEDED, "EXCEPTION_ARRAY_BOUNDS_EXCEEDED"},
    Known{EXCEPTION_BREAKPOINT, "EXCEPTION_BREAKPOINT"},
    Known{EXCEPTION_DATATYPE_MISALIGNMENT, "EXCEPTION_DATATYPE_MISALIGNMENT"},
    Known{EXCEPTION_FLT_DIVIDE_BY_ZERO, "EXCEPTION_FLT_DIVIDE_BY_ZERO"},
    Known{EXCEPTION_FLT_INVALID_OPERATION, "EXCEPTION_FLT_INVALID_OPERATION"},
    Known{EXCEPTION_ILLEGAL_INSTRUCTION, "EXCEPTION_ILLEGAL_INSTRUCTION"},
    Known{EXCEPTION_IN_PAGE_ERROR, "EXCEPTION_IN_PAGE_ERROR"},
    Known{EXCEPTION_INT_DIVIDE_BY_ZERO, "EXCEPTION_INT_DIVIDE_BY_ZERO"},
    Known{EXCEPTION_INT_OVERFLOW, "EXCEPTION_INT_OVERFLOW"},
    Known{EXCEPTION_NONCONTINUABLE_EXCEPTION, "EXCEPTION_NONCONTINUABLE_EXCEPTION"},
    Known{EXCEPTION_PRIV_INSTRUCTION, "EXCEPTION_PRIV_INSTRUCTION"},
    Known{EXCEPTION_STACK_OVERFLOW, "EXCEPTION_STACK_OVERFLOW"},
    Known{0xC0000374, "STATUS_HEAP_CORRUPTION"},
    Known{0xC0000409, "STATUS_STACK_BUFFER_OVERRUN"},
};

// The crash log. Process-wide: the handlers have nowhere else to find it.
std::atomic<HANDLE> crashFile{INVALID_HANDLE_VALUE};
// The thread writing a report, 0 while none is.
std::atomic<DWORD> reportingThread{0};

void writeAll(HANDLE h, const char* data, std::size_t size) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  while (size > 0) {
    DWORD put = 0;
    if (!WriteFile(h, data, static_cast<DWORD>(size), &put, nullptr) || put == 0) return;
    data += put;
    size -= put;
  }
}

// One line of the report, put together on the stack.
class Line {
 public:
  Line& Text(std::string_view text) {
    for (const char c : text) {
      if (size_ == buf_.size()) break;
      buf_[size_++] = c;
    }
    return *this;
  }
  Line& Decimal(unsigned v) {
    char digits[16];
    std::size_t n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n > 0)
      Text(std::string_view(&digits[--n], 1));
    return *this;
  }
  // "0x" and the lower-case hexadecimal digits, at least `width` of them.
  Line& Hex(std::uint64_t v, int width = 1) {
    constexpr char kDigits[] = "0123456789abcdef";
    char digits[16];
    int n = 0;
    do {
      digits[n++] = kDigits[v & 15];
      v >>= 4;
    } while (v != 0);
    while (n < width && n < 16)
      digits[n++] = '0';
    Text("0x");
    while (n > 0)
      Text(std::string_view(&digits[--n], 1));
    return *this;
  }
  // To the crash log and standard error, then empty again.
  void Flush() {
    writeAll(crashFile.load(), buf_.data(), size_);
    writeAll(GetStdHandle(STD_ERROR_HANDLE), buf_.data(), size_);
    size_ = 0;
  }

 private:
  std::array<char, 512> buf_{};
  std::size_t size_ = 0;
};

const char* exceptionName(DWORD code) {
  for (const Known& k : kKnown) {
    if (k.code == code) return k.name;
  }
  return "unknown";
}

// "module.dll+0x1234", or the bare address outside every module.
void writeAddress(Line& line, DWORD64 address) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(address), &module)) {
    line.Hex(address);
    return;
  }
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
  DWORD base = length;
  while (base > 0 && path[base - 1] != L'\\' && path[base - 1] != L'/')
    --base;
  char name[MAX_PATH * 3];
  const int n = WideCharToMultiByte(CP_UTF8, 0, path + base, static_cast<int>(length - base), name,
                                    static_cast<int>(sizeof name), nullptr, nullptr);
  line.Text(n > 0 ? std::string_view(name, static_cast<std::size_t>(n)) : "?");
  line.Text("+").Hex(address - reinterpret_cast<DWORD64>(module));
}

// The frames of the stack from context on, one line each.
void writeStack(const CONTEXT& start) {
#if defined(__x86_64__)
  CONTEXT context = start;
  for (unsigned i = 0; i < kFrames; ++i) {
    Line line;
    line.Text("  #").Decimal(i).Text(" ");
    writeAddress(line, context.Rip);
    line.Text("\n").Flush();
    DWORD64 image_base = 0;
    PRUNTIME_FUNCTION function = RtlLookupFunctionEntry(context.Rip, &image_base, nullptr);
    if (function == nullptr) {
      // A leaf function, or a call through a bad pointer: the return
      // address is on top of the stack.
      context.Rip = *reinterpret_cast<const DWORD64*>(context.Rsp);
      context.Rsp += sizeof(DWORD64);
    } else {
      void* handler_data = nullptr;
      DWORD64 establisher = 0;
      RtlVirtualUnwind(UNW_FLAG_NHANDLER, image_base, context.Rip, function, &context,
                       &handler_data, &establisher, nullptr);
    }
    if (context.Rip == 0) break;
  }
#else
  (void)start;
#endif
}

// True for the thread that is to write the report. A crash inside the report
// ends the process at once; a crash on another thread meanwhile waits for
// the report, which ends the process.
bool beginReport() {
  const DWORD self = GetCurrentThreadId();
  DWORD none = 0;
  if (reportingThread.compare_exchange_strong(none, self)) return true;
  if (none != self) Sleep(kOtherReportWaitMs);
  return false;
}

LONG WINAPI onUnhandled(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD& record = *info->ExceptionRecord;
  if ((record.ExceptionCode & kGccExceptionMask) == kGccException &&
      (record.ExceptionFlags & EXCEPTION_NONCONTINUABLE) == 0) {
    return EXCEPTION_CONTINUE_EXECUTION;
  }
  if (!beginReport()) return EXCEPTION_EXECUTE_HANDLER;
  Line line;
  line.Text("fatal exception ")
      .Hex(record.ExceptionCode, 8)
      .Text(" (")
      .Text(exceptionName(record.ExceptionCode))
      .Text(")");
  if (record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION && record.NumberParameters >= 2) {
    const ULONG_PTR kind = record.ExceptionInformation[0];
    line.Text(kind == 0   ? ", reading "
              : kind == 1 ? ", writing "
                          : ", executing ")
        .Text("address ")
        .Hex(record.ExceptionInformation[1]);
  }
  line.Text("\n").Flush();
  writeStack(*info->ContextRecord);
  // Ends the process with the exception's code as its exit status.
  return EXCEPTION_EXECUTE_HANDLER;
}

// abort(): from the runtime, from a failed assertion, after onTerminate.
void onAbort(int /*signal*/) {
  if (beginReport()) {
    Line line;
    line.Text("fatal signal ").Decimal(static_cast<unsigned>(SIGABRT)).Text(" (SIGABRT)\n").Flush();
    CONTEXT context{};
    RtlCaptureContext(&context);
    writeStack(context);
  }
  // The status the runtime's own abort ends with.
  std::_Exit(3);
}

[[noreturn]] void onTerminate() {
  const std::string what = TerminateReport();
  writeAll(crashFile.load(), what.data(), what.size());
  writeAll(GetStdHandle(STD_ERROR_HANDLE), what.data(), what.size());
  std::abort();
}

}  // namespace

void InstallCrashReport(std::intptr_t file) {
  crashFile.store(reinterpret_cast<HANDLE>(file));
  // A stack overflow leaves no stack to report on; the main thread keeps
  // some back.
  ULONG guarantee = kStackGuarantee;
  SetThreadStackGuarantee(&guarantee);
  SetUnhandledExceptionFilter(&onUnhandled);
  std::signal(SIGABRT, &onAbort);
  std::set_terminate(&onTerminate);
}

}  // namespace ovrix::app
