// The platform layer of agentlog: the few file-system calls the portable code
// makes. Declared here and defined once per platform, in os_posix.cpp and
// os_linux.cpp on Linux (a Windows twin provides the same functions). Internal
// to the package: other packages use file.h, crash.h and dir.h.
//
// Errors carry the operating system's own reason in lower case ("permission
// denied"); callers add what they were doing and on which path. Files are
// opened write-only, with permissions 0600 when created, and are not inherited
// by child processes. Every function may be called from any thread.
#ifndef OVRIX_AGENTLOG_OS_H_
#define OVRIX_AGENTLOG_OS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agentlog/handle.h"
#include "core/error.h"

namespace ovrix::agentlog::os {

enum class OpenMode {
  kAppend,       // created if missing; every write goes to the end
  kEmptyAppend,  // created if missing, emptied; every write goes to the end
  kEmpty,        // created if missing, emptied
};

[[nodiscard]] core::Result<Handle> OpenFile(const std::string& path, OpenMode mode);

// The size of the open file, as the file system reports it.
[[nodiscard]] core::Result<std::uint64_t> FileSize(const Handle& file);

// The size of the file at path; an error if it is missing or unreadable.
[[nodiscard]] core::Result<std::uint64_t> PathSize(const std::string& path);

struct WriteOutcome {
  std::size_t written = 0;  // bytes of data that reached the file
  core::Status status;      // the error that stopped the write, if any
};

// Writes all of data, retrying interrupted and short writes.
[[nodiscard]] WriteOutcome WriteAll(const Handle& file, std::string_view data);

// Closes native and returns the close error, if any.
[[nodiscard]] core::Status Close(NativeHandle native);
// Closes native, dropping any error (for destructors).
void CloseQuietly(NativeHandle native) noexcept;

// Renames from to to, replacing to if it exists.
[[nodiscard]] core::Status Rename(const std::string& from, const std::string& to);

[[nodiscard]] core::Status Remove(const std::string& path);

// Creates the folder path and each missing parent, owner-only (0700). Folders
// that already exist are left as they are. The error names the folder that
// could not be made.
[[nodiscard]] core::Status MakeDirs(const std::string& path);

// The user's per-user cache folder; an error saying why when it cannot be
// determined.
[[nodiscard]] core::Result<std::string> UserCacheDir();

// name inside folder, with the platform's separator.
[[nodiscard]] std::string Join(std::string_view folder, std::string_view name);

}  // namespace ovrix::agentlog::os

#endif  // OVRIX_AGENTLOG_OS_H_
