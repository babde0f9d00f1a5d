/*
 * Checks the functions that build the texts shown in the agent's windows. Raw UTF-8 strings go
 * through the filters for names and codes, then into the functions that compose the status,
 * consent, indicator and notice texts, where the same filtering shows up again as trimmed names
 * and fallback words. The tests share no state and can run in any order.
 */
#include "ui/text.h"

#include <gtest/gtest.h>

#include <string>

namespace ovrix::ui {
namespace {

// Tab, newline, DEL, U+0085, the zero-width space, a direction override, the line separator,
// U+FFFD and a stray 0xFF byte vanish, while a space, an accented letter and an emoji stay. The
// literals are split because a hex escape takes in every hex digit after it: \x85 followed
// directly by d would read as one escape.
TEST(ShownTextTest, FilterNamesAndCodes) {
  EXPECT_EQ(ShownOnly("a\tb\nc\x7f\xc2\x85"
                      "d\xe2\x80\x8b"
                      "e\xe2\x80\xae"
                      "f\xe2\x80\xa8g\xef\xbf\xbdh\xffi"),
            "abcdefghi");
  EXPECT_EQ(ShownOnly("caf\xc3\xa9 \xf0\x9f\x98\x80"), "caf\xc3\xa9 \xf0\x9f\x98\x80");

  const std::string sixty_one(61, 'x');
  struct Case {
    std::string in;
    std::string name;
  };
  const Case names[] = {
      {"  Ann\xc2\xa0", "Ann"},
      {"\xe2\x80\x8f\t", ""},  // nothing visible: no name
      {sixty_one, std::string(60, 'x')},
      {std::string(59, 'x') + " y", std::string(59, 'x')},  // cut to 60, then trimmed
      {"\xc3\xa9" + std::string(60, 'x'),
       "\xc3\xa9" + std::string(59, 'x')},  // code points, not bytes
  };
  for (const Case& c : names)
    EXPECT_EQ(CleanName(c.in), c.name) << c.in;

  // Exactly nine ASCII digits, counted after filtering, are grouped in threes. The other inputs
  // come back ungrouped and cut to 20 characters, as the 24-digit one shows.
  const std::pair<std::string, std::string> codes[] = {
      {"123456789", "123 456 789"},
      {" 123\xe2\x80\x8b"
       "456789\n",
       "123 456 789"},
      {"12345678", "12345678"},
      {"1234567890", "1234567890"},
      {"12345678a", "12345678a"},
      {"123456789012345678901234", "12345678901234567890"},
      {"\xef\xbc\x91"
       "23456789",
       "\xef\xbc\x91"
       "23456789"},  // a full-width digit is not ASCII
  };
  for (const auto& [in, want] : codes)
    EXPECT_EQ(CodeDigits(in), want) << in;
}

TEST(WithStatusTest, Rules) {
  // The rules turn on the two flags at the end: live sets the first, ended the second. A visible
  // status clears the second, so the promise that the code still works is added once. A status
  // with nothing visible returns the screen unchanged, flag included.
  const Screen shown{"123 456 789", "Waiting for your technician", false, false};
  const Screen ended{"123 456 789", "x", false, true};
  const Screen live{"123 456 789", "x", true, false};
  struct Case {
    const char* what;
    Screen before;
    std::string text;
    Screen after;
  };
  const Case cases[] = {
      {"plain",
       shown,
       "Can't reach the server. Trying again...",
       {"123 456 789", "Can't reach the server. Trying again...", false, false}},
      {"invisible text changes nothing", ended, " \xe2\x80\x8b\n", ended},
      {"finished clears the code",
       ended,
       "Session ended. You can close this window.",
       {"", "Session ended. You can close this window.", false, false}},
      {"ended after a live period",
       ended,
       "The session has ended.",
       {"123 456 789", "Session ended. Your code still works.", false, false}},
      {"other text after a live period",
       ended,
       "The technician's access ended, so the session has closed.",
       {"123 456 789",
        "The technician's access ended, so the session has closed. Your code still works.", false,
        false}},
      {"no code, no promise",
       Screen{"", "x", false, true},
       "The session has ended.",
       {"", "The session has ended.", false, false}},
      {"live is kept", live, "Connected", {"123 456 789", "Connected", true, false}},
      {"cut to 120",
       shown,
       std::string(130, 'a'),
       {"123 456 789", std::string(120, 'a'), false, false}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(WithStatus(c.before, c.text), c.after) << c.what;
}

TEST(WindowTextTest, ConsentAndIndicator) {
  EXPECT_EQ(ConsentText("Ann", "Acme", true),
            "Ann from Acme wants to see and control this PC.\n\nOnly allow this if you are "
            "expecting them.\n\nText you copy on this PC is shared with them during the session.");
  // A blank technician or company falls back to fixed words, and false as the last argument adds
  // the note about login and admin prompts.
  EXPECT_EQ(ConsentText(" ", "\xe2\x80\x8b", false),
            "A technician from OVRIX wants to see and control this PC.\n\nOnly allow this if you "
            "are expecting them.\n\nText you copy on this PC is shared with them during the "
            "session.\n\nLogin and admin prompts won't be visible to them.");

  // Without a transfer text the separator is left out too.
  EXPECT_EQ(IndicatorTransferText("Ann", ""), "OVRIX Connect: Ann can see and control this PC");
  EXPECT_EQ(IndicatorTransferText("", " Receiving a.txt (12%)\n"),
            "OVRIX Connect: A technician can see and control this PC | Receiving a.txt (12%)");
}

TEST(WindowTextTest, Notice) {
  using std::chrono::seconds;
  struct Case {
    std::string technician;
    seconds left;
    std::string want;
  };
  // The tail is the same in every case, so the table varies just the name and the countdown. Names
  // keep the limit of CleanName: 70 letters are cut to 60.
  const std::string rest = " to see and control it.\n\nPress Cancel if you don't want this.";
  const Case cases[] = {
      {"Ann", seconds(10), "Ann will connect to this PC in 10 seconds" + rest},
      {"Ann", seconds(1), "Ann will connect to this PC in 1 second" + rest},
      // Never fewer than one second while the notice is up.
      {"Ann", seconds(0), "Ann will connect to this PC in 1 second" + rest},
      {"Ann", seconds(-3), "Ann will connect to this PC in 1 second" + rest},
      {"\x01\xe2\x80\x8b ", seconds(2), "A technician will connect to this PC in 2 seconds" + rest},
      {std::string(70, 'b') + "\n", seconds(5),
       std::string(60, 'b') + " will connect to this PC in 5 seconds" + rest},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NoticeText(c.technician, c.left), c.want) << c.technician << " " << c.left.count();
  }
}

}  // namespace
}  // namespace ovrix::ui
