// The Linux platform layer (see os.h) and the Linux side of files.h: the XDG
// Downloads folder and the free space of a file system.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "transfer/files.h"
#include "transfer/os.h"

namespace ovrix::transfer {
namespace os {
namespace {

constexpr mode_t kFileMode = 0600;

// What the downloaded-file mark names as the file's origin.
constexpr std::string_view kOriginURL = "ovrix-connect:technician-transfer";
constexpr const char* kOriginAttribute = "user.xdg.origin.url";

// The system's text for err, starting in lower case like every error of ours.
std::string Reason(int err) {
  std::string text = std::generic_category().message(err);
  if (!text.empty()) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

core::Error Errno(std::string_view what, std::string_view path, int err) {
  return SystemError(what, path, static_cast<std::uint32_t>(err));
}

int Fd(std::intptr_t native) {
  return static_cast<int>(native);
}

}  // namespace

core::Error SystemError(std::string_view what, std::string_view path, std::uint32_t code) {
  const int err = static_cast<int>(code);
  std::string message = path.empty() ? fmt::format("{}: {}", what, Reason(err))
                                     : fmt::format("{} {}: {}", what, path, Reason(err));
  switch (err) {
    case ENOSPC:
    case EDQUOT:
      return core::Error::Wrapping(std::move(message), {ErrDiskFull});
    case EACCES:
    case EPERM:
    case EROFS:
      return core::Error::Wrapping(std::move(message), {ErrPermission});
    default:
      return core::Error::New(std::move(message));
  }
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    CloseQuietly();
    native_ = other.Release();
  }
  return *this;
}

File::~File() {
  CloseQuietly();
}

void File::CloseQuietly() noexcept {
  if (IsOpen()) ::close(Fd(Release()));
}

core::Result<std::size_t> File::Read(std::span<std::uint8_t> buf) {
  for (;;) {
    const ssize_t n = ::read(Fd(native_), buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return core::Fail(Errno("read", "", errno));
  }
}

core::Status File::WriteAll(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(Fd(native_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(Errno("write", "", errno));
    }
    // No progress and no error: give up rather than spin.
    if (n == 0) return core::Fail(core::Error::New("write: short write"));
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

core::Status File::SeekStart() {
  if (::lseek(Fd(native_), 0, SEEK_SET) < 0) return core::Fail(Errno("seek", "", errno));
  return {};
}

core::Status File::Close() {
  if (!IsOpen()) return {};
  // The descriptor is released even when close reports EINTR, so retrying
  // could close a descriptor another thread has just been given.
  if (::close(Fd(Release())) != 0 && errno != EINTR) {
    return core::Fail(Errno("close", "", errno));
  }
  return {};
}

core::Result<OpenedFile> OpenRegular(const std::string& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  // The type is checked on the open descriptor, so nothing can swap the file
  // between the check and the reads.
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return core::Fail(Errno("open", path, errno));
  OpenedFile out{File(fd), 0};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return core::Fail(Errno("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return core::Fail(core::Errorf("open {}: {}", path, ErrNotAFile));
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return core::Fail(Errno("open", path, errno));
  }
  out.size = static_cast<std::uint64_t>(st.st_size);
  return out;
}

core::Result<File> CreateNew(const std::string& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, kFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    if (err == EEXIST) return core::Fail(core::Errorf("create {}: {}", path, ErrExists));
    return core::Fail(Errno("create", path, err));
  }
  return File(fd);
}

core::Status RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // A file system without the flag: a hard link fails just the same when
    // the target exists, and the old name is dropped after.
    if (::link(from.c_str(), to.c_str()) == 0) {
      if (::unlink(from.c_str()) == 0) return {};
      err = errno;
      ::unlink(to.c_str());  // the file stays under its old name, for the caller
      return core::Fail(Errno("rename", from, err));
    }
    err = errno;
  }
  if (err == EEXIST) return core::Fail(core::Errorf("rename to {}: {}", to, ErrExists));
  return core::Fail(Errno("rename", from, err));
}

void MarkDownloaded(const std::string& path) {
  // Without extended attributes (ENOTSUP) the file simply stays unmarked.
  (void)::setxattr(path.c_str(), kOriginAttribute, kOriginURL.data(), kOriginURL.size(), 0);
}

core::Result<bool> Exists(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return core::Fail(Errno("stat", path, errno));
}

core::Result<Info> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return core::Fail(Errno("stat", path, errno));
  Info info;
  info.regular = S_ISREG(st.st_mode);
  info.modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return info;
}

core::Result<std::vector<std::string>> List(const std::string& folder) {
  struct CloseDir {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
  };
  std::unique_ptr<DIR, CloseDir> dir(::opendir(folder.c_str()));
  if (!dir) return core::Fail(Errno("list", folder, errno));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return core::Fail(Errno("list", folder, errno));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  return names;
}

core::Status Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return core::Fail(Errno("remove", path, errno));
  return {};
}

std::string Join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string_view BaseName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace os

namespace {

constexpr mode_t kFolderMode = 0700;

// The value of XDG_DOWNLOAD_DIR in a user-dirs.dirs file: lines of the form
//   XDG_DOWNLOAD_DIR="$HOME/Downloads"   or   XDG_DOWNLOAD_DIR="/abs/path"
// with backslash escapes inside the quotes. Lines of any other form are
// ignored; the last valid line wins. Empty when there is none.
std::string DownloadDirFromFile(const std::string& file, const std::string& home) {
  std::ifstream in(file);
  std::string found;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view rest = line;
    auto skip_blanks = [&rest] {
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
        rest.remove_prefix(1);
    };
    auto take = [&rest](std::string_view word) {
      if (!rest.starts_with(word)) return false;
      rest.remove_prefix(word.size());
      return true;
    };
    skip_blanks();
    if (!take("XDG_DOWNLOAD_DIR")) continue;
    skip_blanks();
    if (!take("=")) continue;
    skip_blanks();
    if (!take("\"")) continue;
    std::string value;
    if (take("$HOME")) {
      if (!rest.starts_with('/') && !rest.starts_with('"')) continue;
      value = home;
    } else if (!rest.starts_with('/')) {
      continue;  // relative paths are not allowed
    }
    bool closed = false;
    while (!rest.empty()) {
      char c = rest.front();
      rest.remove_prefix(1);
      if (c == '"') {
        closed = true;
        break;
      }
      if (c == '\\' && !rest.empty()) {
        c = rest.front();
        rest.remove_prefix(1);
      }
      value.push_back(c);
    }
    if (closed) found = std::move(value);
  }
  return found;
}

core::Status MakeDir(const std::string& path) {
  if (::mkdir(path.c_str(), kFolderMode) == 0) return {};
  const int err = errno;
  struct stat st {};
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return core::Fail(os::Errno("create folder", path, err));
}

// path and each missing parent.
core::Status MakeDirs(const std::string& path) {
  for (std::size_t i = 1; i < path.size(); ++i) {
    if (path[i] != '/' || path[i - 1] == '/') continue;
    struct stat st {};
    const std::string part = path.substr(0, i);
    if (::stat(part.c_str(), &st) == 0) continue;
    if (core::Status s = MakeDir(part); !s) return s;
  }
  return MakeDir(path);
}

std::string EnvOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

core::Result<std::string> DownloadsDir() {
  const std::string home = EnvOrEmpty("HOME");
  if (home.empty()) return core::Fail(core::Error::New("downloads folder: HOME is not set"));
  std::string config = EnvOrEmpty("XDG_CONFIG_HOME");
  if (!config.starts_with('/')) config = home + "/.config";
  std::string dir = DownloadDirFromFile(config + "/user-dirs.dirs", home);
  if (dir.empty()) dir = home + "/Downloads";
  if (core::Status s = MakeDirs(dir); !s)
    return core::Fail(core::Wrap("downloads folder", s.error()));
  return dir;
}

core::Result<std::uint64_t> FreeSpace(const std::string& folder) {
  struct statvfs st {};
  int rc = -1;
  do {
    rc = ::statvfs(folder.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return core::Fail(os::Errno("free space of", folder, errno));
  const std::uint64_t blocks = st.f_bavail;
  const std::uint64_t block_size = st.f_frsize;
  return blocks * block_size;
}

}  // namespace ovrix::transfer
