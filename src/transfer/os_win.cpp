// The Windows platform layer (see os.h) and the Windows side of files.h: the
// known Downloads folder and the free space of a volume.
#include <windows.h>
// After windows.h, whose types they use.
#include <fmt/format.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/encoding.h"
#include "core/winapi_win.h"
#include "transfer/files.h"
#include "transfer/os.h"

namespace ovrix::transfer {
namespace os {
namespace {

// Windows treats a file with this stream as downloaded from the Internet zone.
constexpr std::string_view kZoneIdentifier = "[ZoneTransfer]\r\nZoneId=3\r\n";

// File keeps its handle as an integer so that os.h needs no Windows types; this turns it back for
// each API call.
HANDLE Handle(std::intptr_t native) {
  return reinterpret_cast<HANDLE>(native);
}

// Reads the thread's last error itself, so call it straight after the API that failed: another
// call in between may overwrite the code. Callers that must also compare the code save
// GetLastError first and use SystemError.
core::Error LastError(std::string_view what, std::string_view path) {
  return SystemError(what, path, GetLastError());
}

// path as UTF-16; a path Windows cannot take (a NUL inside) is an error.
core::Result<std::wstring> Wide(std::string_view what, const std::string& path) {
  auto wide = core::WideString(path);
  if (!wide) return core::Fail(core::Errorf("{} {}: {}", what, path, wide.error()));
  return wide;
}

std::chrono::system_clock::time_point FromFileTime(const FILETIME& ft) {
  // FILETIME counts 100 ns since 1601-01-01; the system clock counts since 1970.
  constexpr std::int64_t kEpochDifference = 116444736000000000;
  // The two halves form one 64-bit count before the shift of epoch. A count of 116444736000000000
  // gives 0, which is 1970-01-01; 10000000 more gives one second later. The signed type lets times
  // before 1970 come out negative.
  const std::int64_t ticks =
      static_cast<std::int64_t>((std::uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime) -
      kEpochDifference;
  // The cast goes from 100 ns ticks to whatever tick the library's system clock uses.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>(ticks)));
}

}  // namespace

core::Error SystemError(std::string_view what, std::string_view path, std::uint32_t code) {
  const std::string reason = core::SystemError(code).Message();
  std::string message = path.empty() ? fmt::format("{}: {}", what, reason)
                                     : fmt::format("{} {}: {}", what, path, reason);
  // The wrapped error gives callers a kind to test for, whatever the wording of the system's text.
  // Both disk-full codes lead to the same kind; codes not listed carry text only.
  switch (code) {
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL:
      return core::Error::Wrapping(std::move(message), {ErrDiskFull});
    case ERROR_ACCESS_DENIED:
      return core::Error::Wrapping(std::move(message), {ErrPermission});
    default:
      return core::Error::New(std::move(message));
  }
}

File& File::operator=(File&& other) noexcept {
  // Without this test a self-move would close the handle and then keep its stale value.
  if (this != &other) {
    CloseQuietly();
    native_ = other.Release();
  }
  return *this;
}

File::~File() {
  CloseQuietly();
}

// Drops a failure of CloseHandle, since neither the destructor nor the move assignment can report
// one. Code that must know whether closing worked calls Close before the File goes away.
void File::CloseQuietly() noexcept {
  if (IsOpen()) CloseHandle(Handle(Release()));
}

core::Result<std::size_t> File::Read(std::span<std::uint8_t> buf) {
  // ReadFile takes a 32-bit length, so one call asks for at most 1 GiB. A caller with a 3 GiB
  // buffer must therefore expect a short count before the end of the file; for a buffer that is
  // not empty, the end shows as 0.
  const auto want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1u << 30));
  DWORD got = 0;
  if (!ReadFile(Handle(native_), buf.data(), want, &got, nullptr)) {
    return core::Fail(LastError("read", ""));
  }
  return std::size_t{got};
}

core::Status File::WriteAll(std::span<const std::uint8_t> data) {
  // Goes on until nothing is left: 2.5 GiB is asked for as 1, 1 and 0.5 GiB. Empty data succeeds
  // without a call. After a failure the parts already written stay in the file.
  while (!data.empty()) {
    const auto want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD put = 0;
    if (!WriteFile(Handle(native_), data.data(), want, &put, nullptr)) {
      return core::Fail(LastError("write", ""));
    }
    // Success with nothing written would otherwise repeat the same call for ever.
    if (put == 0) return core::Fail(core::Error::New("write: short write"));
    data = data.subspan(put);
  }
  return {};
}

core::Status File::SeekStart() {
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(Handle(native_), zero, nullptr, FILE_BEGIN)) {
    return core::Fail(LastError("seek", ""));
  }
  return {};
}

core::Status File::Close() {
  if (!IsOpen()) return {};
  // Release comes before the result is known, so after a failed close the destructor does not try
  // the same handle again.
  if (!CloseHandle(Handle(Release()))) return core::Fail(LastError("close", ""));
  return {};
}

core::Result<OpenedFile> OpenRegular(const std::string& path) {
  auto wide = Wide("open", path);
  if (!wide) return core::Fail(wide.error());
  // FILE_FLAG_BACKUP_SEMANTICS lets a folder open too, so that it is told
  // apart below instead of failing as "access denied". Others may keep
  // writing the file; the sender notices a change in size.
  HANDLE h = CreateFileW(
      wide->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return core::Fail(LastError("open", path));
  // The File owns the handle from here on, so each error return below closes it. The size stays 0
  // until the checks have passed.
  OpenedFile out{File(reinterpret_cast<std::intptr_t>(h)), 0};
  // Turns away pipes and character devices such as the console. Like the folder check below, it
  // asks the open handle, so a path that changes meanwhile cannot alter the answer.
  if (GetFileType(h) != FILE_TYPE_DISK) {
    return core::Fail(core::Errorf("open {}: {}", path, ErrNotAFile));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return core::Fail(LastError("stat", path));
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return core::Fail(core::Errorf("open {}: {}", path, ErrNotAFile));
  }
  // The high half counts units of 4 GiB: high 1 and low 5 make 4294967301 bytes.
  out.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  return out;
}

core::Result<File> CreateNew(const std::string& path) {
  auto wide = Wide("create", path);
  if (!wide) return core::Fail(wide.error());
  // CREATE_NEW tests for the name and creates the file in one step, so two callers cannot both
  // succeed with the same path. While the handle is open, others may read, rename or delete the
  // file but not open it for writing.
  HANDLE h = CreateFileW(wide->c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) {
      return core::Fail(core::Errorf("create {}: {}", path, ErrExists));
    }
    return core::Fail(SystemError("create", path, code));
  }
  return File(reinterpret_cast<std::intptr_t>(h));
}

// Moves within one volume only: without MOVEFILE_COPY_ALLOWED a move of a file to another volume
// fails instead of turning into a copy. An existing target is reported with the name to, other
// failures of the move with the name from.
core::Status RenameNoReplace(const std::string& from, const std::string& to) {
  auto wide_from = Wide("rename", from);
  if (!wide_from) return core::Fail(wide_from.error());
  auto wide_to = Wide("rename to", to);
  if (!wide_to) return core::Fail(wide_to.error());
  // No MOVEFILE_REPLACE_EXISTING: an existing target fails the move.
  if (MoveFileExW(wide_from->c_str(), wide_to->c_str(), 0)) return {};
  const DWORD code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) {
    return core::Fail(core::Errorf("rename to {}: {}", to, ErrExists));
  }
  return core::Fail(SystemError("rename", from, code));
}

// Whether the volume holding path keeps alternate data streams. Where it
// does not (FAT, some emulated file systems), the stream's name would be
// taken as a file name of its own, or refused.
bool HasNamedStreams(const std::wstring& path) {
  // Asks for attributes only, as the content is not needed. The volume is then queried through
  // this handle, which spares working out its root from the path.
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  // Closes the handle on both returns below.
  File file(reinterpret_cast<std::intptr_t>(h));
  DWORD flags = 0;
  if (!GetVolumeInformationByHandleW(h, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0)) {
    return false;
  }
  return (flags & FILE_NAMED_STREAMS) != 0;
}

// Best effort: it returns nothing, and a failure at any step leaves the file usable but without
// the mark.
void MarkDownloaded(const std::string& path) {
  auto file = core::WideString(path);
  if (!file || !HasNamedStreams(*file)) return;
  // A stream is addressed by file name, colon and stream name, as in C:\in\a.txt:Zone.Identifier.
  // CREATE_ALWAYS below then replaces an earlier mark.
  auto wide = core::WideString(path + ":Zone.Identifier");
  if (!wide) return;
  HANDLE h = CreateFileW(wide->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;  // no alternate streams here: stays unmarked
  File stream(reinterpret_cast<std::intptr_t>(h));
  (void)stream.WriteAll(core::AsBytes(kZoneIdentifier));
  (void)stream.Close();
}

core::Result<bool> Exists(const std::string& path) {
  auto wide = Wide("stat", path);
  if (!wide) return core::Fail(wide.error());
  // Attributes of a link itself, not of its target.
  if (GetFileAttributesW(wide->c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  const DWORD code = GetLastError();
  // A missing parent folder counts as "does not exist" too. Other codes, such as access denied,
  // are errors, so that a name that could not be checked is not taken for a free one.
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return false;
  return core::Fail(SystemError("stat", path, code));
}

core::Result<Info> Lstat(const std::string& path) {
  auto wide = Wide("stat", path);
  if (!wide) return core::Fail(wide.error());
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(wide->c_str(), GetFileExInfoStandard, &data)) {
    return core::Fail(LastError("stat", path));
  }
  // Reparse points include symbolic links and junctions, which this call describes without
  // following them. Other attributes, such as read-only or hidden, do not stop a file from being
  // regular.
  constexpr DWORD kNotRegular =
      FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
  Info info;
  info.regular = (data.dwFileAttributes & kNotRegular) == 0;
  info.modified = FromFileTime(data.ftLastWriteTime);
  return info;
}

core::Result<std::vector<std::string>> List(const std::string& folder) {
  // The search needs a pattern: C:\in becomes C:\in\*. The bare folder name would find the
  // folder's own entry instead of its content.
  auto wide = Wide("list", Join(folder, "*"));
  if (!wide) return core::Fail(wide.error());
  WIN32_FIND_DATAW data{};
  struct CloseFind {
    void operator()(HANDLE h) const noexcept { FindClose(h); }
  };
  // This call already delivers the first entry in data, so the loop uses data before it asks for
  // the next one.
  HANDLE h = FindFirstFileW(wide->c_str(), &data);
  if (h == INVALID_HANDLE_VALUE) return core::Fail(LastError("list", folder));
  // Made only after the check above, because INVALID_HANDLE_VALUE is not null and would be passed
  // to FindClose.
  std::unique_ptr<void, CloseFind> find(h);
  std::vector<std::string> names;
  for (;;) {
    std::string name = core::NarrowString(data.cFileName);
    if (name != "." && name != "..") names.push_back(std::move(name));
    if (!FindNextFileW(h, &data)) {
      // FindNextFileW returns false both at the end and on failure, and only the code tells them
      // apart. On failure the names gathered so far are dropped, so a partial list never passes
      // for a whole one.
      const DWORD code = GetLastError();
      if (code == ERROR_NO_MORE_FILES) break;
      return core::Fail(SystemError("list", folder, code));
    }
  }
  return names;
}

core::Status Remove(const std::string& path) {
  auto wide = Wide("remove", path);
  if (!wide) return core::Fail(wide.error());
  // DeleteFileW does not remove folders; for one it fails and the error is returned.
  if (!DeleteFileW(wide->c_str())) return core::Fail(LastError("remove", path));
  return {};
}

std::string Join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.empty() && out.back() != '\\' && out.back() != '/') out.push_back('\\');
  out.append(name);
  return out;
}

// The result points into path and must not outlive its characters. C:\in/a.txt gives a.txt; a path
// that ends in a separator gives an empty name.
std::string_view BaseName(std::string_view path) {
  const std::size_t sep = path.find_last_of("\\/");
  return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

}  // namespace os

core::Result<std::string> DownloadsDir() {
  PWSTR path = nullptr;
  // KF_FLAG_CREATE makes the folder if it is missing; the null token stands for the current user.
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_Downloads, KF_FLAG_CREATE, nullptr, &path);
  // The path is the caller's to free, even when the call fails.
  std::unique_ptr<wchar_t, decltype(&CoTaskMemFree)> owned(path, &CoTaskMemFree);
  if (FAILED(hr)) {
    // HRESULT_CODE keeps the low 16 bits, where a wrapped Win32 code sits: 0x80070005 becomes 5,
    // access denied, which has a system text.
    return core::Fail(core::Errorf("downloads folder: {}",
                                   core::SystemError(static_cast<DWORD>(HRESULT_CODE(hr)))));
  }
  return core::NarrowString(path);
}

core::Result<std::uint64_t> FreeSpace(const std::string& folder) {
  auto wide = core::WideString(folder);
  if (!wide) return core::Fail(core::Errorf("free space of {}: {}", folder, wide.error()));
  // The first output counts the bytes open to the calling user, which a disk quota can make
  // smaller than the volume's free space.
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(wide->c_str(), &available, nullptr, nullptr)) {
    return core::Fail(os::SystemError("free space of", folder, GetLastError()));
  }
  return std::uint64_t{available.QuadPart};
}

}  // namespace ovrix::transfer
