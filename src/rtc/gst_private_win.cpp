/*
 * Deletes a fixed list of variables from the process environment and then, given a path, sets one
 * of them anew; the first failure returns at once, without restoring what was already deleted.
 */
#include <windows.h>

#include <string>

#include "core/winapi_win.h"
#include "rtc/gst_private.h"

namespace ovrix::rtc {

core::Status KeepGstreamerPrivate(std::string_view registry) {
  // GStreamer reads the versioned name first, then the plain one.
  static constexpr const wchar_t* kForeign[] = {
      L"GST_PLUGIN_PATH_1_0",    L"GST_PLUGIN_PATH",        L"GST_PLUGIN_SYSTEM_PATH_1_0",
      L"GST_PLUGIN_SYSTEM_PATH", L"GST_PLUGIN_SCANNER_1_0", L"GST_PLUGIN_SCANNER",
      L"GST_REGISTRY_1_0",       L"GST_REGISTRY",
  };
  for (const wchar_t* name : kForeign) {
    // A null value deletes the variable; one that was not set to begin with counts as done.
    if (SetEnvironmentVariableW(name, nullptr) == 0 && GetLastError() != ERROR_ENVVAR_NOT_FOUND)
      return core::Fail(core::Errorf("gstreamer: cannot clear {}: {}", core::NarrowString(name),
                                     core::LastError()));
  }
  if (registry.empty()) return {};
  core::Result<std::wstring> path = core::WideString(registry);
  if (!path) return core::Fail(core::Errorf("gstreamer: registry: {}", path.error()));
  // This has to follow the loop, which deletes the same name.
  if (SetEnvironmentVariableW(L"GST_REGISTRY_1_0", path->c_str()) == 0)
    return core::Fail(core::Errorf("gstreamer: cannot name the registry: {}", core::LastError()));
  return {};
}

}  // namespace ovrix::rtc
