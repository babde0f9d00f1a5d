// The platform layer (see os.h) on Windows: wide-character Win32 file calls
// and the local application-data folder as the per-user cache folder.
//
// Files are shared for reading, writing and deletion, so that a viewer of the
// log never blocks the agent, and Windows handles are not inherited unless
// asked for. Permissions are not set here: the folder inherits the ACL of the
// user's profile, which already keeps other users out.
#include <windows.h>
// After windows.h, whose types they use.
#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>

#include "agentlog/os.h"
#include "core/winapi_win.h"

namespace ovrix::agentlog::os {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE Win(NativeHandle native) {
  return reinterpret_cast<HANDLE>(native);
}

NativeHandle Native(HANDLE h) {
  return reinterpret_cast<NativeHandle>(h);
}

// The system's text for code, like every error of ours: in lower case at the
// start and without the sentence's final full stop.
core::Error CodeError(DWORD code) {
  std::string text = core::SystemError(code).Message();
  if (!text.empty()) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  if (text.ends_with('.')) text.pop_back();
  return core::Error::New(std::move(text));
}

core::Error LastCodeError() {
  return CodeError(GetLastError());
}

core::Result<std::wstring> Wide(const std::string& path) {
  return core::WideString(path);
}

bool IsSeparator(char c) {
  return c == '\\' || c == '/';
}

// Where the folders that MakeDirs may create begin: after "C:\", after the
// share of "\\server\share\", after "\\?\C:\"; 0 for a relative path.
std::size_t RootLength(const std::string& path) {
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    // "\\?\C:\..." and "\\.\C:\...": the drive follows the prefix.
    if (path.size() >= 4 && (path[2] == '?' || path[2] == '.') && IsSeparator(path[3])) {
      const std::size_t rest = 4;
      if (path.size() >= rest + 2 && path[rest + 1] == ':') {
        return std::min(path.size(), rest + 3);
      }
      return rest;
    }
    // "\\server\share\": two parts past the leading separators.
    std::size_t at = 2;
    for (int part = 0; part < 2 && at < path.size(); ++part) {
      while (at < path.size() && !IsSeparator(path[at]))
        ++at;
      if (at < path.size()) ++at;
    }
    return at;
  }
  if (path.size() >= 2 && path[1] == ':') {
    return path.size() >= 3 && IsSeparator(path[2]) ? 3 : 2;
  }
  return IsSeparator(path[0]) ? 1 : 0;
}

bool IsDir(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

core::Status MakeDir(const std::string& path) {
  auto wide = Wide(path);
  if (!wide) return core::Fail(core::Errorf("mkdir {}: {}", path, wide.error()));
  const DWORD attributes = GetFileAttributesW(wide->c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
    return core::Fail(core::Errorf("mkdir {}: {}", path, CodeError(ERROR_DIRECTORY)));
  }
  if (CreateDirectoryW(wide->c_str(), nullptr)) return {};
  const DWORD code = GetLastError();
  // Made meanwhile by someone else: as good as made here.
  if (code == ERROR_ALREADY_EXISTS && IsDir(*wide)) return {};
  return core::Fail(core::Errorf("mkdir {}: {}", path, CodeError(code)));
}

HANDLE Create(const std::wstring& path, DWORD access, DWORD disposition) {
  return CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
}

}  // namespace

core::Result<Handle> OpenFile(const std::string& path, OpenMode mode) {
  auto wide = Wide(path);
  if (!wide) return core::Fail(wide.error());
  // Append access without FILE_WRITE_DATA makes every write go to the end of
  // the file, whoever else writes to it.
  constexpr DWORD kAppendAccess = FILE_APPEND_DATA | SYNCHRONIZE;
  HANDLE h = INVALID_HANDLE_VALUE;
  switch (mode) {
    case OpenMode::kAppend:
      h = Create(*wide, kAppendAccess, OPEN_ALWAYS);
      break;
    case OpenMode::kEmptyAppend: {
      // Emptying needs write access, which would lose the append-only
      // writes: empty the file first, then open it to append.
      HANDLE emptied = Create(*wide, GENERIC_WRITE, CREATE_ALWAYS);
      if (emptied == INVALID_HANDLE_VALUE) return core::Fail(LastCodeError());
      CloseHandle(emptied);
      h = Create(*wide, kAppendAccess, OPEN_ALWAYS);
      break;
    }
    case OpenMode::kEmpty:
      h = Create(*wide, GENERIC_WRITE, CREATE_ALWAYS);
      break;
  }
  if (h == INVALID_HANDLE_VALUE) return core::Fail(LastCodeError());
  return Handle(Native(h));
}

core::Result<std::uint64_t> FileSize(const Handle& file) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(Win(file.Native()), &size)) return core::Fail(LastCodeError());
  return static_cast<std::uint64_t>(size.QuadPart);
}

core::Result<std::uint64_t> PathSize(const std::string& path) {
  auto wide = Wide(path);
  if (!wide) return core::Fail(wide.error());
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(wide->c_str(), GetFileExInfoStandard, &data)) {
    return core::Fail(LastCodeError());
  }
  return (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
}

WriteOutcome WriteAll(const Handle& file, std::string_view data) {
  WriteOutcome out;
  while (out.written < data.size()) {
    // WriteFile takes a DWORD count: large data goes in parts.
    const auto want =
        static_cast<DWORD>(std::min<std::size_t>(data.size() - out.written, 1u << 30));
    DWORD put = 0;
    if (!WriteFile(Win(file.Native()), data.data() + out.written, want, &put, nullptr)) {
      out.status = core::Fail(LastCodeError());
      return out;
    }
    if (put == 0) {
      // No progress and no error: give up rather than spin.
      out.status = core::Fail(core::Error::New("short write"));
      return out;
    }
    out.written += put;
  }
  return out;
}

core::Status Close(NativeHandle native) {
  if (!CloseHandle(Win(native))) return core::Fail(LastCodeError());
  return {};
}

void CloseQuietly(NativeHandle native) noexcept {
  CloseHandle(Win(native));
}

core::Status Rename(const std::string& from, const std::string& to) {
  auto wide_from = Wide(from);
  if (!wide_from) return core::Fail(wide_from.error());
  auto wide_to = Wide(to);
  if (!wide_to) return core::Fail(wide_to.error());
  if (!MoveFileExW(wide_from->c_str(), wide_to->c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return core::Fail(LastCodeError());
  }
  return {};
}

core::Status Remove(const std::string& path) {
  auto wide = Wide(path);
  if (!wide) return core::Fail(wide.error());
  if (!DeleteFileW(wide->c_str())) return core::Fail(LastCodeError());
  return {};
}

core::Status MakeDirs(const std::string& path) {
  if (path.empty()) return core::Fail(core::Error::New("mkdir: empty folder name"));
  // Every leading part that ends before a separator, below the root, then
  // the whole path.
  for (std::size_t i = std::max<std::size_t>(RootLength(path), 1); i < path.size(); ++i) {
    if (!IsSeparator(path[i]) || IsSeparator(path[i - 1])) continue;
    if (core::Status s = MakeDir(path.substr(0, i)); !s) return s;
  }
  return MakeDir(path);
}

core::Result<std::string> UserCacheDir() {
  PWSTR path = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &path);
  // The path is the caller's to free, even when the call fails.
  const std::unique_ptr<wchar_t, decltype(&CoTaskMemFree)> owned(path, &CoTaskMemFree);
  if (FAILED(hr)) {
    return core::Fail(core::Errorf("local application-data folder: {}",
                                   CodeError(static_cast<DWORD>(HRESULT_CODE(hr)))));
  }
  return core::NarrowString(path);
}

std::string Join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.empty() && !IsSeparator(out.back())) out.push_back('\\');
  out.append(name);
  return out;
}

}  // namespace ovrix::agentlog::os
