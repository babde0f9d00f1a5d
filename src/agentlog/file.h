// The agent's log file: a file that rotates into numbered copies before it
// grows past its size limit.
//
// A write that would take "agent.log" past max_bytes first moves the file to
// "agent.log.1" (after shifting .1 to .2 and so on, dropping the copy past
// `keep`) and starts a new, empty file. A write is never split: one write into
// an empty file goes in whole, however long.
//
// A rotation that cannot rename the file (another process may hold it open)
// empties the file in place instead; if that fails too, writing goes on in the
// same file and rotation is tried again only after kRetryBackoff more bytes.
// A failed rotation never stops logging: when the file cannot be reopened, the
// next write tries again.
//
// Threads: any thread may call Write and Close. One mutex serialises them, so
// each write lands whole, never interleaved with another.
#ifndef OVRIX_AGENTLOG_FILE_H_
#define OVRIX_AGENTLOG_FILE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agentlog/handle.h"
#include "core/error.h"
#include "core/writer.h"

namespace ovrix::agentlog {

inline constexpr std::uint64_t kMaxBytes = 1048576;  // size limit of a log file
inline constexpr int kKeep = 2;                      // rotated copies kept: .1 and .2
// After a rotation that could neither rename nor empty the file, how many more
// bytes are written before the next attempt.
inline constexpr std::uint64_t kRetryBackoff = 65536;

// The file was closed: the caller should stop writing to it.
inline const core::Error& ErrFileClosed = core::Sentinel("agentlog: file already closed");

// Renames from to to, replacing to.
using RenameFunc = std::function<core::Status(const std::string& from, const std::string& to)>;
// Opens path emptied, for appending, created 0600 if missing.
using ResetFunc = std::function<core::Result<Handle>(const std::string& path)>;

struct FileOptions {
  std::uint64_t max_bytes = kMaxBytes;
  int keep = kKeep;  // at least 1
  // Empty: the operating system's rename. Replaceable so that tests can make
  // rotation fail.
  RenameFunc rename;
  // Empty: the operating system's open. Replaceable like rename.
  ResetFunc reset;
};

class File final : public core::Writer {
  struct Token {
    explicit Token() = default;
  };

 public:
  // Opens path for appending (created 0600 if missing) and reads its size.
  // Fails with "agentlog: open <path>: ..." or "agentlog: stat <path>: ...".
  [[nodiscard]] static core::Result<std::unique_ptr<File>> Open(std::string path,
                                                                FileOptions options = {});

  // For Open only (Token is private).
  File(Token, std::string path, FileOptions options);
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  // Closes the file if Close has not; a close error is dropped.
  ~File() override = default;

  // core::Writer. Rotates first if needed, then writes all of data and returns
  // its length. Fails with ErrFileClosed after Close (nothing is written), or
  // with "agentlog: open <path>: ..." / "agentlog: write <path>: ..."; after a
  // failed write, the bytes that did reach the file still count towards its size.
  [[nodiscard]] core::Result<std::size_t> Write(std::string_view data) override;

  // Closes the file and returns the close error, if any. Later writes fail
  // with ErrFileClosed; closing again succeeds and does nothing.
  [[nodiscard]] core::Status Close();

  [[nodiscard]] const std::string& Path() const noexcept { return path_; }

 private:
  // Opens path_ for appending and takes its size from the file system.
  core::Status OpenLocked();
  void RotateLocked();

  const std::string path_;
  const std::uint64_t max_bytes_;
  const int keep_;
  const RenameFunc rename_;
  const ResetFunc reset_;

  // mu_ guards every field below.
  std::mutex mu_;
  Handle f_;                    // empty when no file is open
  std::uint64_t size_ = 0;      // bytes in the open file
  std::uint64_t retry_at_ = 0;  // after a failed rotation, the size to try again at; else 0
  bool closed_ = false;
};

// Creates folder and its missing parents (0700) and opens name inside it as a
// File with kMaxBytes and kKeep. Fails with "agentlog: create folder ..." or
// the error of File::Open.
[[nodiscard]] core::Result<std::unique_ptr<File>> OpenNamed(std::string_view folder,
                                                            std::string_view name);

}  // namespace ovrix::agentlog

#endif  // OVRIX_AGENTLOG_FILE_H_
