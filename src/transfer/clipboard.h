// Clipboard text: the rules for text moving between the PC's clipboard and
// the technician (a size limit in UTF-8 bytes, valid UTF-8, line ends), and
// the PC's clipboard as the session sees it.
#ifndef OVRIX_TRANSFER_CLIPBOARD_H_
#define OVRIX_TRANSFER_CLIPBOARD_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace ovrix::transfer {

// The most text moved either way, in bytes of UTF-8.
inline constexpr std::size_t kClipboardLimit = 1048576;
// The most UTF-16 units (Windows) or bytes (X11) read from the clipboard
// before the text counts as over the limit without being read further.
inline constexpr std::size_t kClipboardReadUnits = 4194304;
// The size reported for a text cut short at the read cap.
inline constexpr std::int64_t kClipboardCutSize = 1048577;
// The largest size a "too large" sentence shows.
inline constexpr std::int64_t kClipboardShownCap = 1073741824;

// A text over the limit. Its message is the sentence for the technician:
// "The text is 1.5 MiB, over the 1 MiB limit, so it was not sent."
[[nodiscard]] core::Error LimitError(std::int64_t size);
// The size a LimitError was made with, when err is one (at any depth).
[[nodiscard]] std::optional<std::int64_t> LimitSize(const core::Error& err);

// What EncodeClipboard returns for a text that is not valid UTF-8; nothing is
// sent.
inline const core::Error& ErrTextNotUTF8 =
    core::Sentinel("the text is not valid UTF-8, so it was not sent");
// What DecodeClipboard returns for bytes that are not valid UTF-8; the text is
// not used.
inline const core::Error& ErrBytesNotUTF8 = core::Sentinel("the text is not valid UTF-8");

// The text's UTF-8 bytes for the wire: a LimitError over the limit, or an
// error when the text is not valid UTF-8.
[[nodiscard]] core::Result<std::string> EncodeClipboard(std::string_view text);
// Bytes from the wire as text: a LimitError over the limit, or an error
// when they are not valid UTF-8.
[[nodiscard]] core::Result<std::string> DecodeClipboard(std::span<const std::uint8_t> bytes);
// Every line end as CR LF; a lone CR stays.
[[nodiscard]] std::string ToWindowsNewlines(std::string_view text);
// UTF-16 clipboard units as text up to the first 0 unit, CR LF as LF;
// cut: the units were cut short at the read cap.
[[nodiscard]] core::Result<std::string> FromUTF16(std::span<const char16_t> units, bool cut);

// The PC's clipboard. Calls may come from any thread, one at a time (the
// session serialises them); each returns within a bounded time.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The text on the clipboard (LF line ends), empty when it holds none; a
  // LimitError when it is over the limit.
  [[nodiscard]] virtual core::Result<std::string> GetText() = 0;
  // Puts text (LF line ends) on the clipboard.
  [[nodiscard]] virtual core::Status SetText(const std::string& text) = 0;
  // A counter that changes whenever the clipboard's content changes.
  [[nodiscard]] virtual std::uint32_t Seq() = 0;
};

}  // namespace ovrix::transfer

#endif  // OVRIX_TRANSFER_CLIPBOARD_H_
