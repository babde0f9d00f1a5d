// Where the agent keeps its log files.
#ifndef OVRIX_AGENTLOG_DIR_H_
#define OVRIX_AGENTLOG_DIR_H_

#include <string>
#include <string_view>

#include "core/error.h"

namespace ovrix::agentlog {

inline constexpr std::string_view kFolderName = "OVRIX Connect";

// The log folder: the user's per-user cache folder joined with kFolderName
// (on Linux $XDG_CACHE_HOME when it is absolute, else $HOME/.cache). Does not
// create it. Fails with "agentlog: no cache folder: ..." when the cache folder
// cannot be determined. Any thread.
[[nodiscard]] core::Result<std::string> Dir();

}  // namespace ovrix::agentlog

#endif  // OVRIX_AGENTLOG_DIR_H_
