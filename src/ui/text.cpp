/*
 * Turns outside text into what the windows may show, and builds the sentences around it.
 * Everything from outside passes through ShownOnly, which drops unwanted characters, and is then
 * trimmed and cut to a length, so the sentence builders add their fixed words to text already
 * filtered. WithStatus is the one step that depends on what came before: it takes the previous
 * Screen and returns a changed copy. No state is kept here.
 */
#include "ui/text.h"

#include <algorithm>

#include "core/text.h"

namespace ovrix::ui {
namespace {

constexpr std::string_view kSessionEnded = "Session ended. You can close this window.";

// The first range takes in tab and newline, so a name or status line can't break a sentence over
// several lines: "a\nb" comes out as "ab", with no space put in.
bool Hidden(char32_t r) {
  return r <= 0x1F || (r >= 0x7F && r <= 0x9F) || core::IsFormatChar(r) || r == 0x2028 ||
         r == 0x2029 || r == core::kReplacementChar;
}

// Filter, trim, cut to at most n characters, and trim the end again.
std::string Clean(std::string_view text, std::size_t n) {
  // Filtering comes first so that hidden characters don't use up the n. The cut can leave a space
  // at the end, hence the second trim: "ab cd" with n = 3 is cut to "ab " and ends as "ab".
  const std::string shown = ShownOnly(text);
  return std::string(core::TrimSpace(core::FirstRunes(core::TrimSpace(shown), n)));
}

std::string NameOr(std::string_view name, std::string_view fallback) {
  std::string clean = CleanName(name);
  return clean.empty() ? std::string(fallback) : clean;
}

}  // namespace

std::string ShownOnly(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const core::DecodedRune d = core::DecodeRune(text, pos);
    if (!Hidden(d.rune)) out.append(text.substr(pos, d.size));
    pos += d.size;
  }
  return out;
}

std::string CleanName(std::string_view text) {
  return Clean(text, 60);
}

std::string CodeDigits(std::string_view code) {
  // Cut without a second trim: a code is not expected to hold spaces.
  const std::string shown = ShownOnly(code);
  const std::string cut(core::FirstRunes(core::TrimSpace(shown), 20));
  // The size is in bytes, and the loop then proves that all nine are ASCII digits, so substr can't
  // split a character. A code already grouped has 11 bytes and comes back unchanged.
  if (cut.size() != 9) return cut;
  for (char c : cut) {
    if (c < '0' || c > '9') return cut;
  }
  return cut.substr(0, 3) + " " + cut.substr(3, 3) + " " + cut.substr(6, 3);
}

Screen WithStatus(const Screen& screen, std::string_view text) {
  const std::string status = Clean(text, 120);
  if (status.empty()) return screen;
  Screen next = screen;
  // The first status that isn't empty uses up justEnded; an empty one returned above leaves it set
  // for the next. Live and Seq are carried over as they were.
  next.justEnded = false;
  if (status == kSessionEnded) {
    next.Code.clear();
    next.Status = status;
    return next;
  }
  // This must read screen, because justEnded is already cleared in next. The added sentence comes
  // after the cut to 120, so the line can be longer than that.
  if (screen.justEnded && !screen.Code.empty()) {
    next.Status = status == "The session has ended." ? "Session ended. Your code still works."
                                                     : status + " Your code still works.";
  } else {
    next.Status = status;
  }
  return next;
}

std::string ConsentText(std::string_view technician, std::string_view company, bool elevated) {
  std::string text = NameOr(technician, "A technician") + " from " + NameOr(company, "OVRIX") +
                     " wants to see and control this PC.\n\nOnly allow this if you are expecting "
                     "them.\n\nText you copy on this PC is shared with them during the session.";
  if (!elevated) text += "\n\nLogin and admin prompts won't be visible to them.";
  return text;
}

std::string IndicatorLabel(std::string_view technician) {
  return "OVRIX Connect: " + NameOr(technician, "A technician") + " can see and control this PC";
}

std::string IndicatorTransferText(std::string_view technician, std::string_view text) {
  const std::string line = Clean(text, 120);
  const std::string base = IndicatorLabel(technician);
  return line.empty() ? base : base + " | " + line;
}

std::string NoticeText(std::string_view technician, std::chrono::seconds left) {
  // Zero or negative time left reads as "1 second".
  const long long n = std::max<long long>(left.count(), 1);
  return NameOr(technician, "A technician") + " will connect to this PC in " + std::to_string(n) +
         (n == 1 ? " second" : " seconds") +
         " to see and control it.\n\nPress Cancel if you don't want this.";
}

}  // namespace ovrix::ui
