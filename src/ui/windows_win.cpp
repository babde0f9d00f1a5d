/*
 * Builds a Windows with the Win32 indicator and consent openers, and settles at creation whether
 * the consent text treats the process as elevated.
 */
#include "ui/windows_win.h"

#include <string>
#include <utility>

#include "ui/consent_win.h"
#include "ui/elevation_win.h"
#include "ui/indicator_win.h"

namespace ovrix::ui {

std::shared_ptr<Windows> NewWindows(std::shared_ptr<StatusView> view, WinWindowsOptions options) {
  const core::Clock::duration limit = options.consentLimit > core::Clock::duration::zero()
                                          ? options.consentLimit
                                          : core::Clock::duration(kConsentWindowLimit);
  // openNotice stays unset, so Notice on this object returns its "not available" error at once.
  return std::make_shared<Windows>(
      std::move(view),
      WindowsOptions{
          .elevated = ProcessElevated(),
          .startIndicator = &StartIndicator,
          .openConsent = [limit](const std::string& text) { return OpenConsent(text, limit); },
      });
}

}  // namespace ovrix::ui
