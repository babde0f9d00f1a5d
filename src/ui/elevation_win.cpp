/*
 * Queries the process's own token for its elevation on each call, with nothing cached.
 */
#include "ui/elevation_win.h"

#include <windows.h>

#include <memory>
#include <type_traits>

namespace ovrix::ui {
namespace {

struct handleClose {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using handle = std::unique_ptr<std::remove_pointer_t<HANDLE>, handleClose>;

}  // namespace

bool ProcessElevated() {
  HANDLE opened = nullptr;
  // GetCurrentProcess gives a pseudo handle that needs no closing; only the opened token does, on
  // both outcomes of the query below.
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &opened) == 0) return false;
  const handle token(opened);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  return GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size) !=
             0 &&
         elevation.TokenIsElevated != 0;
}

}  // namespace ovrix::ui
