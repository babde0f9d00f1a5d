// Keeps the agent's own GStreamer to itself on Windows, where it ships
// beside the program.
#ifndef OVRIX_RTC_GST_PRIVATE_H_
#define OVRIX_RTC_GST_PRIVATE_H_

#include <string_view>

#include "core/error.h"

namespace ovrix::rtc {

// Call before anything starts GStreamer. Drops the environment variables
// through which another GStreamer installation (or anyone who can set the
// user's environment) would add plugin folders or a plugin scanner to the
// agent's process, so that only the plugins shipped beside it load, and names
// registry (a file in the agent's own folder) as its plugin registry instead
// of the one all of the user's GStreamer programs share; an empty registry
// leaves GStreamer's own. Fails when the environment cannot be changed.
[[nodiscard]] core::Status KeepGstreamerPrivate(std::string_view registry);

}  // namespace ovrix::rtc

#endif  // OVRIX_RTC_GST_PRIVATE_H_
