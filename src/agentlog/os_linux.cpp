// The per-user cache folder on Linux (XDG base directories).
#include <cstdlib>
#include <string>

#include "agentlog/os.h"

namespace ovrix::agentlog::os {

core::Result<std::string> UserCacheDir() {
  // The base directory rules ignore relative values of XDG_CACHE_HOME.
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::string(xdg);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') {
    return core::Fail(
        core::Error::New("neither $XDG_CACHE_HOME nor $HOME is set to an absolute path"));
  }
  return Join(home, ".cache");
}

}  // namespace ovrix::agentlog::os
