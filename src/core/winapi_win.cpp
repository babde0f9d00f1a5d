/*
 * Turns Windows error codes into Error values and converts strings between UTF-8 and the wide
 * form, leaving the encoding work to ToUTF16 and FromUTF16.
 */
#include "core/winapi_win.h"

#include <fmt/format.h>

#include <string>

#include "core/text.h"

namespace ovrix::core {

Error SystemError(DWORD code) {
  wchar_t buffer[512];
  // No arguments are passed, so inserts such as "%1" in a system message must be left as they are.
  DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                code, 0, buffer, sizeof buffer / sizeof buffer[0], nullptr);
  while (length > 0 && (buffer[length - 1] == L'\n' || buffer[length - 1] == L'\r'))
    --length;
  if (length == 0) return Error::New(fmt::format("winapi error #{}", code));
  return Error::New(NarrowString(std::wstring_view(buffer, length)));
}

Error LastError() {
  return SystemError(GetLastError());
}

Result<std::wstring> WideString(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return Fail(Error::New("text holds a NUL character"));
  }
  const std::u16string units = ToUTF16(text);
  // wchar_t is 16 bits wide on Windows, so each UTF-16 unit maps to one element.
  return std::wstring(units.begin(), units.end());
}

std::string NarrowString(std::wstring_view text) {
  return FromUTF16(std::u16string(text.begin(), text.end()));
}

}  // namespace ovrix::core
