// The PC's clipboard on X11: the CLIPBOARD selection, never PRIMARY.
//
// The clipboard has an X connection of its own and a thread that owns it:
// every Xlib call happens there. GetText and SetText hand their request to that
// thread and wait for it with a time limit; Seq reads a counter that the
// thread advances.
//
// - Seq counts the selection-owner changes XFixes reports (a new owner, the
//   owner's window destroyed or its client gone). SetText waits until the
//   changes its own ownership caused are counted, so Seq read right after it
//   already includes them.
// - GetText converts the selection to UTF8_STRING, or to STRING (Latin-1)
//   when the owner refuses that, with INCR transfers. It stops past
//   kClipboardReadUnits bytes with a LimitError of kClipboardCutSize, and
//   reports a LimitError of the size when the text is over kClipboardLimit.
//   Bytes that are not UTF-8 read as U+FFFD each; the text ends at a 0 byte.
//   An owner that does not answer within a second fails the read with
//   ErrOwnerSilent (try again later). The text the agent itself last set,
//   read back after another client took it over (a clipboard manager does),
//   reads as empty, so that it is not taken for a new copy.
// - SetText takes the selection and serves TARGETS, TIMESTAMP, UTF8_STRING,
//   text/plain;charset=utf-8 and STRING (Latin-1, other characters as "?"),
//   with INCR for texts over the server's largest request; it keeps the
//   selection until another client takes it.
// Line ends are left as they are (LF).
#ifndef OVRIX_TRANSFER_CLIPBOARD_X11_H_
#define OVRIX_TRANSFER_CLIPBOARD_X11_H_

#include <memory>

#include "core/error.h"
#include "transfer/clipboard.h"

namespace ovrix::transfer {

// The selection's owner did not answer a request in time; the caller should
// try again later.
inline const core::Error& ErrOwnerSilent =
    core::Sentinel("clipboard: the selection's owner did not answer");

// Opens the clipboard on the display called display ($DISPLAY when null or
// empty). Fails when the display cannot be reached or lacks XFixes.
[[nodiscard]] core::Result<std::shared_ptr<Clipboard>> OpenX11Clipboard(const char* display);

}  // namespace ovrix::transfer

#endif  // OVRIX_TRANSFER_CLIPBOARD_X11_H_
