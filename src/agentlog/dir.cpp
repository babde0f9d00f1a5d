/*
 * Derives the log folder's path anew on each call, and fails rather than fall back to another
 * place.
 */
#include "agentlog/dir.h"

#include "agentlog/os.h"

namespace ovrix::agentlog {

core::Result<std::string> Dir() {
  core::Result<std::string> cache = os::UserCacheDir();
  if (!cache) return core::Fail(core::Errorf("agentlog: no cache folder: {}", cache.error()));
  return os::Join(*cache, kFolderName);
}

}  // namespace ovrix::agentlog
