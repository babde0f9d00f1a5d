// Small helpers for code that calls the Windows API: system errors as Error
// values, the UTF-16 strings the wide ("W") functions take and give, and
// functions looked up at run time in a system DLL.
#ifndef OVRIX_CORE_WINAPI_WIN_H_
#define OVRIX_CORE_WINAPI_WIN_H_

#include <windows.h>

#include <string>
#include <string_view>

#include "core/error.h"

namespace ovrix::core {

// The error of a Windows error code (GetLastError and the like): the system's
// message for it without the final line break, or "winapi error #<code>"
// when the system has none.
[[nodiscard]] Error SystemError(DWORD code);

// SystemError(GetLastError()); call it right after the call that failed.
[[nodiscard]] Error LastError();

// text as UTF-16 for a wide Windows function. Invalid UTF-8 becomes U+FFFD; a
// NUL character fails ("text holds a NUL character"), since Windows would cut
// the text there.
[[nodiscard]] Result<std::wstring> WideString(std::string_view text);

// UTF-16 from a wide Windows function as UTF-8; an unpaired surrogate becomes
// U+FFFD.
[[nodiscard]] std::string NarrowString(std::wstring_view text);

// The function `name` of the loaded module `module` as a pointer of type F,
// or null when the module is not loaded or has no such function (older
// Windows versions lack some). F must match the function's real signature.
template <typename F>
[[nodiscard]] F ProcAddress(const wchar_t* module, const char* name) {
  HMODULE handle = GetModuleHandleW(module);
  if (handle == nullptr) return nullptr;
  FARPROC proc = GetProcAddress(handle, name);
  if (proc == nullptr) return nullptr;
  // Through the generic function pointer type, which any function pointer
  // converts to and from without a warning.
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(proc));
}

}  // namespace ovrix::core

#endif  // OVRIX_CORE_WINAPI_WIN_H_
