// The consent window on Windows: an always-on-top question with the
// technician's name and company, Allow and Don't allow. Only Allow says yes;
// Don't allow, Esc, closing the window, its time limit and Cancel all say
// no. Right after it appears the keyboard focus is on Don't allow, which is
// also the default button.
#ifndef OVRIX_UI_CONSENT_WIN_H_
#define OVRIX_UI_CONSENT_WIN_H_

#include <chrono>
#include <memory>
#include <string>

#include "core/cancel.h"
#include "core/error.h"
#include "ui/windows.h"

namespace ovrix::ui {

inline constexpr auto kConsentWindowLimit = std::chrono::seconds(60);

// Shows the question with text on a thread of its own and returns once it
// is on screen, waiting at most 5 s. The window closes itself, as a refusal,
// limit after it appeared. Fails with the toolkit's error, "consent window:
// the message could not be made", "consent window: buttons could not be
// made" or "consent window: took too long to open". Any thread.
[[nodiscard]] core::Result<std::shared_ptr<ConsentDialog>> OpenConsent(
    const std::string& text, core::Clock::duration limit = kConsentWindowLimit);

}  // namespace ovrix::ui

#endif  // OVRIX_UI_CONSENT_WIN_H_
