// The unattended mode taken from the environment, for the test build of the
// agent that switches it on. The shipped program never calls this.
#ifndef OVRIX_APP_UNATTENDED_ENV_H_
#define OVRIX_APP_UNATTENDED_ENV_H_

#include <functional>
#include <optional>
#include <string>

#include "core/error.h"
#include "session/session.h"

namespace ovrix::app {

// The variables read: the approved viewer's certificate fingerprint
// ("sha-256 AB:CD:...", any case) and the technician's name.
inline constexpr char kViewerFPVar[] = "OVRIX_E2E_VIEWER_FP";
inline constexpr char kTechnicianVar[] = "OVRIX_E2E_TECHNICIAN";

// Builds the mode from the variables that lookup gives (unset: nullopt).
// Fails when either is missing or empty, or when the fingerprint is not a
// SHA-256 fingerprint. The fingerprint is kept in its normal form; the hooks
// for recent input and the notice stay unset.
[[nodiscard]] core::Result<session::Unattended> UnattendedFromEnv(
    const std::function<std::optional<std::string>(const char* name)>& lookup);

}  // namespace ovrix::app

#endif  // OVRIX_APP_UNATTENDED_ENV_H_
