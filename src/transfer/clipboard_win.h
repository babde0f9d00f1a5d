// The PC's clipboard on Windows: text as CF_UNICODETEXT with CR LF line ends.
//
// Clipboard ownership belongs to a window and its thread, so each operation
// makes a message-only owner window of its own on the calling thread, opens
// the clipboard for it, and closes both before it returns: an operation runs
// on one thread from start to end, whichever thread calls it. Opening the
// clipboard is tried 20 times, 10 ms apart, since another program may hold it
// open for a moment; an operation therefore takes about 200 ms at most.
#ifndef OVRIX_TRANSFER_CLIPBOARD_WIN_H_
#define OVRIX_TRANSFER_CLIPBOARD_WIN_H_

#include <cstdint>
#include <string>

#include "core/error.h"
#include "transfer/clipboard.h"

namespace ovrix::transfer {

class winClipboard final : public Clipboard {
 public:
  // The text as LF line ends; empty when the clipboard holds no text. More
  // than kClipboardReadUnits UTF-16 units without an end mark is a LimitError
  // of kClipboardCutSize; the rest is never read.
  [[nodiscard]] core::Result<std::string> GetText() override;
  // Puts text on the clipboard with CR LF line ends.
  [[nodiscard]] core::Status SetText(const std::string& text) override;
  // GetClipboardSequenceNumber.
  [[nodiscard]] std::uint32_t Seq() override;
};

}  // namespace ovrix::transfer

#endif  // OVRIX_TRANSFER_CLIPBOARD_WIN_H_
