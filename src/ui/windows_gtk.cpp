/*
 * Builds a Windows with the GTK indicator, consent and notice openers plugged in; that class does
 * the rest.
 */
#include "ui/windows_gtk.h"

#include <utility>

#include "ui/consent_gtk.h"
#include "ui/indicator_gtk.h"
#include "ui/notice_gtk.h"

namespace ovrix::ui {

std::shared_ptr<Windows> NewWindows(std::shared_ptr<StatusView> view, GtkWindowsOptions options) {
  // A negative limit falls back as zero does. The opener captures the result by value because it
  // outlives this call.
  const core::Clock::duration limit = options.consentLimit > core::Clock::duration::zero()
                                          ? options.consentLimit
                                          : core::Clock::duration(kConsentWindowLimit);
  // The waits stay at zero, so Windows uses its own defaults.
  return std::make_shared<Windows>(
      std::move(view),
      WindowsOptions{
          // The sentence about hidden admin prompts would be false here.
          .elevated = true,
          .startIndicator = &StartIndicator,
          .openConsent = [limit](const std::string& text) { return OpenConsent(text, limit); },
          .openNotice = &OpenNotice,
      });
}

}  // namespace ovrix::ui
