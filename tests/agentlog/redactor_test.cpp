/*
 * Checks that the values of resume, credential and ticket are replaced by [hidden] in log text
 * while everything around them stays byte for byte. Redact is tried on hand-written cases, then
 * against a regular expression on random short texts, then on megabyte inputs that the expression
 * could not take. The last tests put a Redactor in front of a stub writer, one that records and
 * one that fails, to check what is passed on, the count returned and the error returned.
 */
#include "agentlog/redactor.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <ostream>
#include <random>
#include <regex>
#include <string>
#include <string_view>

namespace ovrix::agentlog {
namespace {

struct RedactCase {
  const char* name;
  std::string_view in;
  std::string_view want;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const RedactCase& c, std::ostream* os) {
  *os << c.name;
}

// The plain TEST cases below may share this name because the parameterised suite is registered as
// "Cases/RedactTest".
class RedactTest : public ::testing::TestWithParam<RedactCase> {};

TEST_P(RedactTest, HidesOnlyTheValue) {
  EXPECT_EQ(Redact(GetParam().in), GetParam().want);
}

// A key counts only after ? or &, or as a quoted name followed by a colon and an opening quote.
// The lambda turns each case's name into part of the test name, so names must be unique and hold
// only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, RedactTest,
    ::testing::Values(
        RedactCase{"TicketBeforeAnotherParameter",
                   "dial wss://relay.example/agent?ticket=Tk.123-x&lang=en done",
                   "dial wss://relay.example/agent?ticket=[hidden]&lang=en done"},
        RedactCase{"ResumeAfterAmpersand", "/join?code=12&resume=r3s_u.me",
                   "/join?code=12&resume=[hidden]"},
        RedactCase{"AnyLetterCase", "?CREDENTIAL=a&Ticket=b&rEsUmE=c",
                   "?CREDENTIAL=[hidden]&Ticket=[hidden]&rEsUmE=[hidden]"},
        RedactCase{"ValueEndsAtWhiteSpaceOrQuote", "?ticket=abc def \"x?ticket=q\"z",
                   "?ticket=[hidden] def \"x?ticket=[hidden]\"z"},
        RedactCase{"ValueTakesAnyOtherByte", "?ticket=\xc3\xa9?=:/\tend", "?ticket=[hidden]\tend"},
        RedactCase{
            "JSONKeys",
            "{\"resume\":\"r1\",\"credential\" : \"c2\",\"ticket\"\t:\n\"t3\",\"x\":\"y\"}",
            "{\"resume\":\"[hidden]\",\"credential\" : \"[hidden]\",\"ticket\"\t:\n\"[hidden]\","
            "\"x\":\"y\"}"},
        RedactCase{"JSONKeyAnyLetterCase", R"({"Credential": "secret value"})",
                   R"({"Credential": "[hidden] value"})"},
        RedactCase{"ParameterWithoutQueryMark", "resume=abc xresume=abc", "resume=abc xresume=abc"},
        RedactCase{"QuotedButNotAKey", R"(say "resume=abc" and "ticket" is "t")",
                   R"(say "resume=abc" and "ticket" is "t")"},
        RedactCase{"LongerWordIsNotTheKey", R"(?tickets=abc {"ticketing":"x"})",
                   R"(?tickets=abc {"ticketing":"x"})"},
        RedactCase{"EmptyValueIsLeft", R"(?ticket=&a=1 {"resume":""})",
                   R"(?ticket=&a=1 {"resume":""})"},
        RedactCase{"KeyAtTheVeryEnd", "?ticket=", "?ticket="},
        RedactCase{"NothingToHide", "session ended\n", "session ended\n"}),
    [](const ::testing::TestParamInfo<RedactCase>& param) { return param.param.name; });

// The same rule written as a regular expression, as an independent oracle for
// short texts (std::regex recurses per character, so only short ones).
TEST(RedactTest, AgreesWithTheRegularExpressionOnRandomTexts) {
  // Group 1 holds the key with its delimiters, which the replacement puts back through $1. The
  // final + needs at least one byte of value, so an empty value is no match.
  const std::regex pattern(
      R"re(([?&](?:resume|credential|ticket)=|"(?:resume|credential|ticket)"\s*:\s*")[^"&\s]+)re",
      std::regex::ECMAScript | std::regex::icase);
  // Delimiters, whole keys, the cut-off "ticke" and ready-made openings such as "?resume=" are
  // mixed so that both matches and near misses turn up often.
  constexpr std::array<std::string_view, 17> kPieces{
      "?",      "&",      "\"",         "=",      ":",      " ",     "\t",         "\n",      "x",
      "resume", "ReSuMe", "credential", "TICKET", "ticket", "ticke", "\"ticket\"", "?resume="};
  std::mt19937 rng(20240601);  // fixed: the same texts on every run
  std::uniform_int_distribution<std::size_t> piece(0, kPieces.size() - 1);
  // At most 14 pieces of at most 10 bytes keep a text within 140 bytes, short enough for
  // std::regex.
  std::uniform_int_distribution<int> count(1, 14);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (int n = count(rng); n > 0; --n)
      text += kPieces[piece(rng)];
    const std::string want = std::regex_replace(text, pattern, "$1[hidden]");
    // Stops at the first difference, so one bad rule does not print thousands of failures.
    ASSERT_EQ(Redact(text), want) << "text: " << text;
  }
}

TEST(RedactTest, HandlesMegabyteLines) {
  constexpr std::size_t kMiB = 1 << 20;
  EXPECT_EQ(Redact("?ticket=" + std::string(kMiB, 'v') + " end"), "?ticket=[hidden] end");

  const std::string plain(kMiB, 'p');
  EXPECT_EQ(Redact(plain), plain);

  std::string many;
  std::string want;
  while (many.size() < kMiB) {
    // Each round adds 29 bytes with two values to hide, so 36158 rounds pass the 1048576 bytes.
    many += R"("ticket" : "abc",?resume=def&)";
    want += R"("ticket" : "[hidden]",?resume=[hidden]&)";
  }
  // Compared as a bool, so that a failure does not print both huge texts.
  EXPECT_TRUE(Redact(many) == want);
}

// Copies what it is given and reports all of it as written.
class Recorder final : public core::Writer {
 public:
  core::Result<std::size_t> Write(std::string_view data) override {
    text += data;
    return data.size();
  }
  std::string text;
};

// Fails each write with the same error, so the test can compare what comes back with what went in.
class Failing final : public core::Writer {
 public:
  explicit Failing(core::Error err) : err_(std::move(err)) {}
  core::Result<std::size_t> Write(std::string_view) override { return core::Fail(err_); }

 private:
  core::Error err_;
};

TEST(RedactorTest, WritesTheRedactedTextAndCountsTheInput) {
  auto out = std::make_shared<Recorder>();
  Redactor redactor(out);
  const std::string line = "open /s?ticket=0123456789abcdef&lang=en\n";
  auto n = redactor.Write(line);
  ASSERT_TRUE(n) << n.error().Message();
  // The recorder takes 32 bytes, but the count must be the 40 of the input: a caller given 32
  // would see a short write.
  EXPECT_EQ(*n, line.size());
  EXPECT_EQ(out->text, "open /s?ticket=[hidden]&lang=en\n");
}

TEST(RedactorTest, ReturnsTheWrappedWritersError) {
  const core::Error err = core::Error::New("agentlog: write: disk full");
  Redactor redactor(std::make_shared<Failing>(err));
  auto n = redactor.Write("?ticket=abc\n");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), err);
}

}  // namespace
}  // namespace ovrix::agentlog
