// The platform layer of the file transfers: the few file-system calls that
// files.cpp makes. Declared here and defined once per platform, in
// os_linux.cpp and os_win.cpp. Internal to the package: other packages use
// files.h.
//
// Paths are UTF-8. Errors read "<what> <path>: <the system's reason>"; an
// error that means the disk is full wraps ErrDiskFull and one that means the
// system refused access wraps ErrPermission. Every function may be called
// from any thread.
#ifndef OVRIX_TRANSFER_OS_H_
#define OVRIX_TRANSFER_OS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace ovrix::transfer::os {

// The name asked for is already taken: RenameNoReplace and CreateNew wrap it.
inline const core::Error& ErrExists = core::Sentinel("file exists");

// An open file, closed when destroyed. Move-only.
class File {
 public:
  File() = default;
  explicit File(std::intptr_t native) : native_(native) {}
  File(File&& other) noexcept : native_(other.Release()) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  [[nodiscard]] bool IsOpen() const { return native_ != kInvalid; }

  // Reads up to buf.size() bytes; 0 at the end of the file.
  [[nodiscard]] core::Result<std::size_t> Read(std::span<std::uint8_t> buf);
  // Writes all of data, retrying short writes.
  [[nodiscard]] core::Status WriteAll(std::span<const std::uint8_t> data);
  [[nodiscard]] core::Status SeekStart();
  // Closes the file and returns the error the system reported on closing.
  [[nodiscard]] core::Status Close();

 private:
  static constexpr std::intptr_t kInvalid = -1;
  std::intptr_t Release() noexcept {
    const std::intptr_t n = native_;
    native_ = kInvalid;
    return n;
  }
  void CloseQuietly() noexcept;

  std::intptr_t native_ = kInvalid;  // a descriptor or a HANDLE
};

struct OpenedFile {
  File file;
  std::uint64_t size = 0;
};

// Opens an existing file for reading, following links. Anything but a
// regular file (a folder, device, pipe, socket) gives ErrNotAFile, without
// waiting for a writer at the other end of a pipe.
[[nodiscard]] core::Result<OpenedFile> OpenRegular(const std::string& path);

// Creates path for writing, owner-only; fails with an error wrapping
// ErrExists when anything by that name exists, link or not.
[[nodiscard]] core::Result<File> CreateNew(const std::string& path);

// Renames from to to, never replacing: an error wrapping ErrExists when to
// exists.
[[nodiscard]] core::Status RenameNoReplace(const std::string& from, const std::string& to);

// Marks the file as downloaded from outside, as the platform's file
// managers understand it. Best effort: a file system that cannot hold the
// mark is not an error, so nothing is returned.
void MarkDownloaded(const std::string& path);

// Whether anything exists at path, without following a final link. Only
// "not found" answers false; every other failure is returned.
[[nodiscard]] core::Result<bool> Exists(const std::string& path);

struct Info {
  bool regular = false;  // a regular file, not a link to one
  std::chrono::system_clock::time_point modified;
};
// What path names, without following a final link.
[[nodiscard]] core::Result<Info> Lstat(const std::string& path);

// The names in folder, without "." and "..".
[[nodiscard]] core::Result<std::vector<std::string>> List(const std::string& folder);

[[nodiscard]] core::Status Remove(const std::string& path);

// name inside folder, with the platform's separator.
[[nodiscard]] std::string Join(std::string_view folder, std::string_view name);

// The last part of path, after its last separator.
[[nodiscard]] std::string_view BaseName(std::string_view path);

// The error for a failed call: "<what> <path>: <reason>" wrapping
// ErrDiskFull or ErrPermission where code means one of them. code is an
// errno value on Linux and a Windows error code on Windows.
[[nodiscard]] core::Error SystemError(std::string_view what, std::string_view path,
                                      std::uint32_t code);

}  // namespace ovrix::transfer::os

#endif  // OVRIX_TRANSFER_OS_H_
