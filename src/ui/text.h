// The text rules of the user interface: what is shown of texts that come from
// outside (support codes, status lines, names, transfer lines), and the
// sentences the windows build from them.
#ifndef OVRIX_UI_TEXT_H_
#define OVRIX_UI_TEXT_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace ovrix::ui {

// What the status window shows; a plain value, copied whole.
struct Screen {
  std::string Code;        // as displayed (grouped by CodeDigits); empty while there is none
  std::string Status;      // the status line
  bool Live = false;       // a technician is connected and the indicator is up
  bool justEnded = false;  // the live period has just ended; consumed by the next status
  // The order in which the screens were made (1, 2, ...; 0 for a screen made
  // outside that order). Several threads hand screens to the window, so one
  // may arrive after a newer one; the window keeps the newest.
  std::uint64_t Seq = 0;

  // The same content; the place in the order does not count.
  friend bool operator==(const Screen& a, const Screen& b) {
    return a.Code == b.Code && a.Status == b.Status && a.Live == b.Live &&
           a.justEnded == b.justEnded;
  }
};

// The product's name as people see it.
inline constexpr char kProductName[] = "OVRIX Connect";

inline constexpr char kFirstStatus[] = "Connecting to OVRIX";

// text without Latin-1 control characters, format characters (Cf), the line
// and paragraph separators and U+FFFD (which also stands for invalid UTF-8).
[[nodiscard]] std::string ShownOnly(std::string_view text);

// A name as shown: filtered, trimmed, at most 60 characters. Empty means no
// name; callers then use their default.
[[nodiscard]] std::string CleanName(std::string_view text);

// A support code as shown: filtered, trimmed, at most 20 characters; nine
// ASCII digits are grouped as "123 456 789".
[[nodiscard]] std::string CodeDigits(std::string_view code);

// The screen after a new status text (filtered, trimmed, at most 120
// characters). An empty text changes nothing; "Session ended. You can close
// this window." also clears the code; right after a live period with a code
// shown, the text says that the code still works.
[[nodiscard]] Screen WithStatus(const Screen& screen, std::string_view text);

// The question the consent window asks.
[[nodiscard]] std::string ConsentText(std::string_view technician, std::string_view company,
                                      bool elevated);

// The indicator's label, and the label with a transfer line after it.
[[nodiscard]] std::string IndicatorLabel(std::string_view technician);
[[nodiscard]] std::string IndicatorTransferText(std::string_view technician, std::string_view text);

// The notice shown before an unattended session starts, left whole seconds
// before it does (1 at the least).
[[nodiscard]] std::string NoticeText(std::string_view technician, std::chrono::seconds left);

}  // namespace ovrix::ui

#endif  // OVRIX_UI_TEXT_H_
