// The crash report on Windows. Each case runs this program again as a child
// ("--crash <kind> <folder>") that opens the crash log in <folder>, installs
// the report and then fails in one way; the test checks the child's exit
// status and what it wrote to the crash log and to standard error.
#include "app/crash_win.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "../agentlog/temp_folder.h"
#include "agentlog/crash.h"
#include "core/winapi_win.h"

namespace ovrix::app {
namespace {

using agentlog::test::ReadFile;
using agentlog::test::TempFolder;

constexpr DWORD kChildLimitMs = 60000;
constexpr DWORD kAbortStatus = 3;  // the runtime's status after abort()

void writeToBadAddress() {
  // Through a volatile value, so that the compiler cannot see a null or
  // constant pointer and put a trap instruction in its place.
  volatile std::uintptr_t address = 0x10;
  *reinterpret_cast<volatile int*>(address) = 1;
}

[[noreturn]] void fail(std::string_view kind) {
  if (kind == "access-violation") {
    writeToBadAddress();
  } else if (kind == "divide-by-zero") {
    volatile int dividend = 7;
    volatile int zero = 0;
    volatile int quotient = dividend / zero;
    (void)quotient;
  } else if (kind == "access-violation-on-a-thread") {
    std::thread(writeToBadAddress).join();
  } else if (kind == "exception-on-a-thread") {
    std::thread([] { throw std::runtime_error("disk on fire"); }).join();
  } else if (kind == "exception-of-another-type") {
    throw 42;
  }
  std::_Exit(101);  // an unknown kind, or a failure that did not end the process
}

// The child's side: returns only when the report cannot be installed.
int runChild(std::string_view kind, const std::string& folder) {
  core::Result<agentlog::Handle> crash = agentlog::OpenCrash(folder);
  if (!crash) return 100;
  InstallCrashReport(crash->Release());
  fail(kind);
}

struct Child {
  DWORD status = 0;
  std::string log;     // agent-crash.log
  std::string errors;  // standard error
};

// Runs this program as a child that fails in the way kind names.
std::optional<Child> runCrashing(std::string_view kind) {
  TempFolder tmp;
  const std::string folder = tmp.Path("OVRIX Connect");
  const std::string err_path = tmp.Path("stderr.txt");

  wchar_t self[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  EXPECT_GT(length, 0u);
  const std::string command = "\"" + core::NarrowString(std::wstring_view(self, length)) +
                              "\" --crash " + std::string(kind) + " \"" + folder + "\"";
  core::Result<std::wstring> wide_command = core::WideString(command);
  core::Result<std::wstring> wide_err = core::WideString(err_path);
  if (!wide_command || !wide_err) {
    ADD_FAILURE() << "paths do not convert";
    return std::nullopt;
  }

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE err = CreateFileW(wide_err->c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (err == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "stderr file: " << core::LastError().Message();
    return std::nullopt;
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = err;
  startup.hStdError = err;
  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessW(nullptr, wide_command->data(), nullptr, nullptr, TRUE, 0,
                                      nullptr, nullptr, &startup, &process);
  const core::Error start_error = core::LastError();
  CloseHandle(err);
  if (!started) {
    ADD_FAILURE() << "CreateProcessW: " << start_error.Message();
    return std::nullopt;
  }
  CloseHandle(process.hThread);
  Child child;
  if (WaitForSingleObject(process.hProcess, kChildLimitMs) != WAIT_OBJECT_0) {
    TerminateProcess(process.hProcess, 1);
    WaitForSingleObject(process.hProcess, kChildLimitMs);
    ADD_FAILURE() << "the child did not end within " << kChildLimitMs << " ms";
  }
  GetExitCodeProcess(process.hProcess, &child.status);
  CloseHandle(process.hProcess);
  child.log = ReadFile(folder + "\\agent-crash.log");
  child.errors = ReadFile(err_path);
  return child;
}

struct CrashCase {
  const char* name;
  const char* kind;
  DWORD status;           // the child's exit status
  const char* first;      // how the report starts
  const char* also;       // a later line of the report, or ""
  bool frames_in_module;  // the stack names a frame of this program
};

void PrintTo(const CrashCase& c, std::ostream* os) {
  *os << c.name;
}

class CrashReportTest : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashReportTest, WritesTheReportAndEndsTheProcessWithAFailure) {
  const CrashCase& c = GetParam();
  const std::optional<Child> child = runCrashing(c.kind);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->status, c.status) << std::hex << "0x" << child->status;
  EXPECT_EQ(child->log.rfind(c.first, 0), 0u) << child->log;
  EXPECT_NE(child->log.find(c.also), std::string::npos) << child->log;
  if (c.frames_in_module) {
    EXPECT_NE(child->log.find("\n  #0 ovrix_app_win_tests.exe+0x"), std::string::npos)
        << child->log;
  }
  // Standard error gets the same report (the runtime may add its own words).
  EXPECT_NE(child->errors.find(child->log), std::string::npos) << child->errors;
}

INSTANTIATE_TEST_SUITE_P(
    Failures, CrashReportTest,
    ::testing::Values(
        CrashCase{"AccessViolation", "access-violation", EXCEPTION_ACCESS_VIOLATION,
                  "fatal exception 0xc0000005 (EXCEPTION_ACCESS_VIOLATION), writing address "
                  "0x10\n",
                  "", true},
        CrashCase{"AccessViolationOnAThread", "access-violation-on-a-thread",
                  EXCEPTION_ACCESS_VIOLATION,
                  "fatal exception 0xc0000005 (EXCEPTION_ACCESS_VIOLATION), writing address "
                  "0x10\n",
                  "", true},
        CrashCase{"IntegerDivisionByZero", "divide-by-zero", EXCEPTION_INT_DIVIDE_BY_ZERO,
                  "fatal exception 0xc0000094 (EXCEPTION_INT_DIVIDE_BY_ZERO)\n", "", true},
        CrashCase{"UncaughtExceptionOnAThread", "exception-on-a-thread", kAbortStatus,
                  "terminate called after an uncaught exception: disk on fire\n",
                  "\nfatal signal 22 (SIGABRT)\n", false},
        CrashCase{"UncaughtExceptionOfAnotherType", "exception-of-another-type", kAbortStatus,
                  "terminate called after an uncaught exception that is not a std::exception\n",
                  "\nfatal signal 22 (SIGABRT)\n", false}),
    [](const ::testing::TestParamInfo<CrashCase>& param) { return param.param.name; });

}  // namespace
}  // namespace ovrix::app

// Not GoogleTest's main: the child's side of each case runs instead of the
// tests when asked to.
int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--crash") {
    return ovrix::app::runChild(argv[2], argv[3]);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
