// POSIX file-system calls of the platform layer (see os.h).
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include "agentlog/os.h"

namespace ovrix::agentlog::os {
namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kFolderMode = 0700;

// The system's text for err, starting in lower case like every error of ours.
std::string Reason(int err) {
  std::string text = std::generic_category().message(err);
  if (!text.empty()) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

core::Error ErrnoError(int err) {
  return core::Error::New(Reason(err));
}

int Fd(NativeHandle native) {
  return static_cast<int>(native);
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

core::Status MakeDir(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return core::Fail(core::Error::New(fmt::format("mkdir {}: {}", path, Reason(ENOTDIR))));
  }
  if (::mkdir(path.c_str(), kFolderMode) == 0) return {};
  const int err = errno;
  // Made meanwhile by someone else: as good as made here.
  if (err == EEXIST && IsDir(path)) return {};
  return core::Fail(core::Error::New(fmt::format("mkdir {}: {}", path, Reason(err))));
}

}  // namespace

core::Result<Handle> OpenFile(const std::string& path, OpenMode mode) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  switch (mode) {
    case OpenMode::kAppend:
      flags |= O_APPEND;
      break;
    case OpenMode::kEmptyAppend:
      flags |= O_APPEND | O_TRUNC;
      break;
    case OpenMode::kEmpty:
      flags |= O_TRUNC;
      break;
  }
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags, kFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return core::Fail(ErrnoError(errno));
  return Handle(fd);
}

core::Result<std::uint64_t> FileSize(const Handle& file) {
  struct stat st {};
  if (::fstat(Fd(file.Native()), &st) != 0) return core::Fail(ErrnoError(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

core::Result<std::uint64_t> PathSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return core::Fail(ErrnoError(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

WriteOutcome WriteAll(const Handle& file, std::string_view data) {
  WriteOutcome out;
  while (out.written < data.size()) {
    const ssize_t n =
        ::write(Fd(file.Native()), data.data() + out.written, data.size() - out.written);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.status = core::Fail(ErrnoError(errno));
      return out;
    }
    if (n == 0) {
      // No progress and no error: give up rather than spin.
      out.status = core::Fail(core::Error::New("short write"));
      return out;
    }
    out.written += static_cast<std::size_t>(n);
  }
  return out;
}

core::Status Close(NativeHandle native) {
  // On Linux the descriptor is released even when close reports EINTR, so
  // retrying could close a descriptor another thread has just been given.
  if (::close(Fd(native)) != 0 && errno != EINTR) return core::Fail(ErrnoError(errno));
  return {};
}

void CloseQuietly(NativeHandle native) noexcept {
  ::close(Fd(native));
}

core::Status Rename(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return core::Fail(ErrnoError(errno));
  return {};
}

core::Status Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return core::Fail(ErrnoError(errno));
  return {};
}

core::Status MakeDirs(const std::string& path) {
  if (path.empty()) return core::Fail(core::Error::New("mkdir: empty folder name"));
  // Every leading part that ends before a separator, from the root down, then
  // the whole path.
  for (std::size_t i = 1; i < path.size(); ++i) {
    if (path[i] != '/' || path[i - 1] == '/') continue;
    if (core::Status s = MakeDir(path.substr(0, i)); !s) return s;
  }
  return MakeDir(path);
}

std::string Join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace ovrix::agentlog::os
