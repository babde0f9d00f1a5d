/*
 * Builds the unattended mode from two values fetched through the caller's lookup, giving up at the
 * first one that is missing, empty or malformed.
 */
#include "app/unattended_env.h"

#include <utility>

#include "passkey/passkey.h"

namespace ovrix::app {

core::Result<session::Unattended> UnattendedFromEnv(
    const std::function<std::optional<std::string>(const char* name)>& lookup) {
  const std::optional<std::string> fp = lookup(kViewerFPVar);
  if (!fp || fp->empty()) return core::Fail(core::Errorf("{} is not set", kViewerFPVar));
  core::Result<std::string> pinned = passkey::NormalizeFingerprint(*fp);
  // Prefixing the variable's name tells the reader of the error which setting to correct.
  if (!pinned) return core::Fail(core::Errorf("{}: {}", kViewerFPVar, pinned.error()));
  const std::optional<std::string> technician = lookup(kTechnicianVar);
  if (!technician || technician->empty()) {
    return core::Fail(core::Errorf("{} is not set", kTechnicianVar));
  }
  session::Unattended u;
  u.Technician = *technician;
  u.ViewerFP = std::move(*pinned);
  return u;
}

}  // namespace ovrix::app
