// The notice before an unattended session on GTK: a small window kept above
// the others that says who will connect and in how many seconds, counting
// down, with a Cancel button. It runs out, as not cancelled, after its
// duration; Cancel, Esc, closing the window, and anything else that takes it
// down before that count as cancelled.
//
// The person is busy at the PC when it appears, so it does not take the
// keyboard focus when it appears (typing goes on where it was); clicking it
// gives it the focus as usual.
#ifndef OVRIX_UI_NOTICE_GTK_H_
#define OVRIX_UI_NOTICE_GTK_H_

#include <chrono>
#include <memory>
#include <string>

#include "core/cancel.h"
#include "core/error.h"
#include "ui/windows.h"

namespace ovrix::ui {

// How long OpenNotice waits for the GTK thread to put the notice up (as
// long as for the consent window: the first window of the process takes
// longest).
inline constexpr auto kNoticeOpenLimit = std::chrono::seconds(5);

// A NoticeOpener: shows the notice for technician on the GTK thread
// (starting GTK if needed) and returns once it is on screen, waiting at most
// kNoticeOpenLimit; a notice that comes up later takes itself down at once.
// It runs out duration after it appeared. Fails with "notice window: ..."
// and the reason. Any thread but the GTK thread.
[[nodiscard]] core::Result<std::shared_ptr<NoticeView>> OpenNotice(const std::string& technician,
                                                                   core::Clock::duration duration);

}  // namespace ovrix::ui

#endif  // OVRIX_UI_NOTICE_GTK_H_
