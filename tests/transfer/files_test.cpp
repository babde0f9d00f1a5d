/*
 * Exercises both directions of a file transfer: making a received name safe, checking the header,
 * copying and storing the stream, and opening, hashing and sending a file. Table tests pair an
 * input row with the result or error it must give, while the others set a scene in a fresh
 * TempFolder and compare its names and bytes afterwards. StringReader hands out chosen bytes in
 * chosen pieces and RecordingLink imitates a send queue, so short reads, read errors and a full
 * queue can be staged without a network. Errors are matched with core::Is rather than by their
 * text.
 */
#include "transfer/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"
#include "core/text.h"
#include "testing.h"
#include "transfer/os.h"

namespace ovrix::transfer {
namespace {

using test::kAbcSha256;
using test::kEmptySha256;
using test::kMillionASha256;
using test::ReadFile;
using test::RecordingLink;
using test::StringReader;
using test::StringWriter;
using test::TempFolder;
using test::WriteFile;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Le;

// Counts copies of the piece, not bytes: 80 copies of a three-byte character give 240 bytes.
std::string Repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += piece;
  return out;
}

std::string Upper(std::string text) {
  // Works on the by-value copy, so the caller's string keeps its case. The cast to unsigned char
  // matters because toupper is undefined for negative values other than EOF.
  for (char& c : text)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// ---- SafeName ----

struct NameCase {
  // Becomes the last part of the test's name, so it must be unique within the table and hold only
  // letters, digits and underscores.
  const char* label;
  std::string in;
  std::string want;  // empty: ErrBadName
};

// GoogleTest finds this by argument-dependent lookup and shows the label instead of dumping the
// struct's raw bytes.
void PrintTo(const NameCase& c, std::ostream* os) {
  *os << c.label;
}

class SafeNameTest : public ::testing::TestWithParam<NameCase> {};

// Runs once per row. A good name must match exactly, be valid UTF-8, fit the byte limit and
// survive a second pass unchanged.
TEST_P(SafeNameTest, MakesTheNameSafe) {
  const NameCase& c = GetParam();
  auto got = SafeName(c.in);
  if (c.want.empty()) {
    // The streamed part is evaluated only when the assertion fails, which here means that a value
    // exists, so dereferencing got is valid. The success checks use error() in the mirrored way.
    ASSERT_FALSE(got) << *got;
    EXPECT_TRUE(core::Is(got.error(), ErrBadName)) << got.error().Message();
    // The checks below dereference got, which holds no value for a refused name.
    return;
  }
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, c.want);
  EXPECT_TRUE(core::ValidUTF8(*got));
  EXPECT_LE(got->size(), kMaxNameBytes);
  // A safe name stays as it is.
  auto again = SafeName(*got);
  // Guards against a prefix that piles up: "NUL" becomes "_NUL", and a second pass must not make
  // it "__NUL".
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *got);
}

// Two limits show in the long rows. By characters, 96 letters plus ".txt" make 100, and an added
// "_" counts too: "_CON." plus 95 letters is again 100. By bytes, 78 three-byte characters plus
// ".txt" make 238, and one more would make 241, over the limit of 240. The cut shortens the stem
// and keeps a short extension, but the 20-letter one is dropped. Trimming comes after the cut as
// well: 150 dots before "x.txt" leave an empty stem, which becomes "file".
INSTANTIATE_TEST_SUITE_P(
    Names, SafeNameTest,
    ::testing::Values(
        NameCase{"WindowsPath", "..\\..\\Windows\\evil.exe", "evil.exe"},
        NameCase{"MixedSeparators", "a/b\\c", "c"}, NameCase{"UnixPath", "/etc/passwd", "passwd"},
        NameCase{"DotDotAlone", "..", ""}, NameCase{"DotAlone", ".", ""},
        NameCase{"TrailingSeparator", "folder/", ""},
        NameCase{"QuestionMark", "what?.txt", "what_.txt"},
        NameCase{"AllSevenReserved", "<>:\"|?*.txt", "_______.txt"},
        NameCase{"TrailingSpaceAndDots", "report .pdf .. ", "report .pdf"},
        NameCase{"LeadingSpaces", "  two.txt", "two.txt"},
        NameCase{"LeadingDotKept", ".env", ".env"},
        NameCase{"ControlCharacters", "tab\there\x7f.txt", "tabhere.txt"},
        NameCase{"LatinOneControl", "x\u0085y\u009f.txt", "xy.txt"},
        NameCase{"FormatCharacters", "a\u200bb\u202etxt.exe\u00ad", "abtxt.exe"},
        NameCase{"ReplacementCharacter", "a\ufffdb", "ab"},
        NameCase{"InvalidUTF8", "\xff\xfename\xc3.txt", "name.txt"},
        NameCase{"OtherUnicodeKept", "Zoë 中文 😀.txt", "Zoë 中文 😀.txt"},
        NameCase{"OnlyDots", "....", ""}, NameCase{"OnlySpaces", "    ", ""},
        NameCase{"OnlyControls", "\x01\x02\x1f", ""}, NameCase{"OnlyFormat", "\u200b\u200e", ""},
        NameCase{"Nul", "NUL", "_NUL"}, NameCase{"Com1LowerCase", "com1.txt", "_com1.txt"},
        NameCase{"Com0", "COM0", "_COM0"},
        NameCase{"ComSuperscriptOne", "COM\u00b9.log", "_COM\u00b9.log"},
        NameCase{"LptSuperscriptThree", "lpt\u00b3", "_lpt\u00b3"},
        NameCase{"ConWithSpaceBeforeDot", "Con .log", "_Con .log"},
        NameCase{"ConinDollar", "conin$.txt", "_conin$.txt"},
        NameCase{"ConoutDollar", "CONOUT$", "_CONOUT$"},
        NameCase{"Aux", "aux.tar.gz", "_aux.tar.gz"},
        NameCase{"Com10NotReserved", "COM10.txt", "COM10.txt"},
        NameCase{"ConsoleNotReserved", "CONSOLE", "CONSOLE"},
        NameCase{"ComSuperscriptFourNotReserved", "COM\u2074", "COM\u2074"},
        NameCase{"PartialFileName", ".ovrix-1.part", "_.ovrix-1.part"},
        NameCase{"PartialFileNameAfterTrim", " .ovrix-99.part. ", "_.ovrix-99.part"},
        NameCase{"PartialFileNameInPath", "x/.ovrix-.part", "_.ovrix-.part"},
        NameCase{"LongWithExtension", std::string(150, 'a') + ".txt",
                 std::string(96, 'a') + ".txt"},
        NameCase{"LongWithLongExtension", std::string(150, 'a') + "." + std::string(20, 'b'),
                 std::string(100, 'a')},
        NameCase{"LongStemEndsInSpaceAfterCut", std::string(99, 'a') + " " + std::string(60, 'b'),
                 std::string(99, 'a')},
        NameCase{"LongStemOfDots", std::string(150, '.') + "x.txt", "file.txt"},
        NameCase{"ExactlyHundred", std::string(96, 'a') + ".txt", std::string(96, 'a') + ".txt"},
        NameCase{"MultibyteOverByteCap", Repeat("中", 100), Repeat("中", 80)},
        NameCase{"MultibyteWithExtensionOverByteCap", Repeat("中", 90) + ".txt",
                 Repeat("中", 78) + ".txt"},
        NameCase{"EmojiOverByteCap", Repeat("😀", 150) + ".jpeg", Repeat("😀", 58) + ".jpeg"},
        NameCase{"ReservedAndLong", "CON." + std::string(200, 'x'), "_CON." + std::string(95, 'x')},
        NameCase{"PartialAndLong", ".ovrix-" + std::string(120, '1') + ".part",
                 "_.ovrix-" + std::string(87, '1') + ".part"}),
    [](const ::testing::TestParamInfo<NameCase>& param) { return param.param.label; });

// ---- UniquePath ----

TEST(UniquePathTest, CountsUpFromOne) {
  // Each round occupies the name found by the round before, so the next call has to move on by
  // one: "a.txt", "a (1).txt", "a (2).txt".
  TempFolder dir;
  auto free = UniquePath(dir.Path(), "a.txt");
  ASSERT_TRUE(free) << free.error().Message();
  EXPECT_EQ(*free, dir.Path("a.txt"));

  WriteFile(dir.Path("a.txt"), "x");
  auto first = UniquePath(dir.Path(), "a.txt");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, dir.Path("a (1).txt"));

  WriteFile(dir.Path("a (1).txt"), "x");
  auto second = UniquePath(dir.Path(), "a.txt");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(*second, dir.Path("a (2).txt"));
}

// The number goes before the last extension only, so "archive.tar.gz" gives "archive.tar (1).gz".
// A leading dot does not start an extension, so ".env" is numbered at its end, like a name without
// a dot.
TEST(UniquePathTest, SplitsAtTheLastDotUnlessItStartsTheName) {
  TempFolder dir;
  for (const char* name : {".env", "archive.tar.gz", "README"})
    WriteFile(dir.Path(name), "x");
  // value_or turns an error into an empty string, which cannot equal the expected path, so a
  // failure shows up as a plain mismatch.
  EXPECT_EQ(UniquePath(dir.Path(), ".env").value_or(""), dir.Path(".env (1)"));
  EXPECT_EQ(UniquePath(dir.Path(), "archive.tar.gz").value_or(""), dir.Path("archive.tar (1).gz"));
  EXPECT_EQ(UniquePath(dir.Path(), "README").value_or(""), dir.Path("README (1)"));
}

// Only the name matters, not the kind of entry: a file called "photos" could not be created beside
// the folder.
TEST(UniquePathTest, AFolderCountsAsTaken) {
  TempFolder dir;
  std::filesystem::create_directory(test::U8Path(dir.Path("photos")));
  EXPECT_EQ(UniquePath(dir.Path(), "photos").value_or(""), dir.Path("photos (1)"));
}

// ---- CheckHeader ----

struct HeaderCase {
  const char* label;
  // Signed, so that rows can announce negative sizes, which must be refused.
  std::int64_t size;
  std::string sha256;
  // Points at one of the shared error constants, which core::Is then looks for in the result.
  const core::Error* want;  // null: accepted
};

void PrintTo(const HeaderCase& c, std::ostream* os) {
  *os << c.label;
}

class CheckHeaderTest : public ::testing::TestWithParam<HeaderCase> {};

// The file name is the same harmless one in each row, so only size and checksum decide the
// outcome.
TEST_P(CheckHeaderTest, ChecksSizeAndChecksum) {
  const HeaderCase& c = GetParam();
  core::Status got = CheckHeader("name.txt", c.size, c.sha256);
  if (c.want == nullptr) {
    EXPECT_TRUE(got) << got.error().Message();
  } else {
    ASSERT_FALSE(got);
    EXPECT_TRUE(core::Is(got.error(), *c.want)) << got.error().Message();
  }
}

// The size limit is inclusive: 2147483648 is 2 * 1024 * 1024 * 1024 and passes, while one byte
// more fails. A checksum needs exactly 64 hex digits in either case, so substr(1) leaves 63, and
// the "g" row keeps the length at 64 to test the digit alone. The last row breaks both rules and
// fixes the order: size is reported before checksum.
INSTANTIATE_TEST_SUITE_P(
    Headers, CheckHeaderTest,
    ::testing::Values(
        HeaderCase{"Empty", 0, std::string(kEmptySha256), nullptr},
        HeaderCase{"ExactlyTwoGiB", 2147483648, std::string(kAbcSha256), nullptr},
        HeaderCase{"TwoGiBAndOne", 2147483649, std::string(kAbcSha256), &ErrTooLarge},
        HeaderCase{"MinusOne", -1, std::string(kAbcSha256), &ErrTooLarge},
        HeaderCase{"MostNegative", INT64_MIN, std::string(kAbcSha256), &ErrTooLarge},
        HeaderCase{"UpperCaseHash", 3, Upper(std::string(kAbcSha256)), nullptr},
        HeaderCase{"SixtyThreeDigits", 3, std::string(kAbcSha256.substr(1)), &ErrBadChecksum},
        HeaderCase{"SixtyFiveDigits", 3, std::string(kAbcSha256) + "0", &ErrBadChecksum},
        HeaderCase{"NotHex", 3, "g" + std::string(kAbcSha256.substr(1)), &ErrBadChecksum},
        HeaderCase{"Missing", 3, "", &ErrBadChecksum},
        HeaderCase{"TooLargeWinsOverBadHash", -1, "", &ErrTooLarge}),
    [](const ::testing::TestParamInfo<HeaderCase>& param) { return param.param.label; });

// ---- Receive ----

TEST(ReceiveTest, CopiesExactlyTheAnnouncedBytesInPieces) {
  const std::string content(1000000, 'a');
  // The trailing text stands for whatever follows on the same stream. With full pieces, 142 reads
  // of 7000 bytes give 994000, so the last read may ask for no more than the remaining 6000.
  StringReader reader(content + "trailing bytes of the next message", 7000);
  StringWriter writer;
  core::Status s = Receive(writer, Header{"a.bin", 1000000, std::string(kMillionASha256)}, reader);
  ASSERT_TRUE(s) << s.error().Message();
  // Compared inside EXPECT_TRUE so that a failure prints the length and not a million letters.
  EXPECT_TRUE(writer.out == content) << writer.out.size();
  // One byte more would mean that Receive had eaten into the next message.
  EXPECT_EQ(reader.Consumed(), content.size());
}

TEST(ReceiveTest, ReportsAMismatchAsDamaged) {
  // Has the announced length of 3 and differs from "abc" in the last byte, so only the digest can
  // reveal it.
  StringReader reader("abd");
  StringWriter writer;
  core::Status s = Receive(writer, Header{"a.txt", 3, std::string(kAbcSha256)}, reader);
  ASSERT_FALSE(s);
  EXPECT_TRUE(core::Is(s.error(), ErrDamaged)) << s.error().Message();
}

TEST(ReceiveTest, ReportsAShortStreamAsUnexpectedEnd) {
  // The reader gives 2 of the 3 announced bytes and then reads of length zero, which mean the end.
  // The digest would not match either, but the missing byte is what must be reported.
  StringReader reader("ab");
  StringWriter writer;
  core::Status s = Receive(writer, Header{"a.txt", 3, std::string(kAbcSha256)}, reader);
  ASSERT_FALSE(s);
  EXPECT_TRUE(core::Is(s.error(), ErrUnexpectedEnd)) << s.error().Message();
}

TEST(ReceiveTest, ChecksTheHeaderFirst) {
  StringReader reader("abc");
  StringWriter writer;
  // A three-character checksum is malformed, so Receive has to refuse before it touches the
  // reader, even though the content itself would be complete.
  core::Status s = Receive(writer, Header{"a.txt", 3, "abc"}, reader);
  ASSERT_FALSE(s);
  EXPECT_TRUE(core::Is(s.error(), ErrBadChecksum)) << s.error().Message();
  EXPECT_EQ(reader.Consumed(), 0u);
}

// ---- ReceiveToDir ----

TEST(ReceiveToDirTest, StoresTheExactBytesUnderTheSafeName) {
  // The name passes through SafeName on the way: after the last separator of either kind
  // "big?.bin" remains, and the question mark becomes "_". The upper-case digest must still match
  // the one computed from the bytes.
  TempFolder dir;
  const std::string content(1000000, 'a');
  StringReader reader(content, 5000);
  auto path = ReceiveToDir(
      dir.Path(), Header{"..\\docs/big?.bin", 1000000, Upper(std::string(kMillionASha256))},
      reader);
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, dir.Path("big_.bin"));
  EXPECT_TRUE(ReadFile(*path) == content);
  // Zone streams are not entries of the folder.
  EXPECT_EQ(dir.Names(), std::set<std::string>{"big_.bin"});
}

// With nothing to read, the file must still be created and kept.
TEST(ReceiveToDirTest, StoresAnEmptyFile) {
  TempFolder dir;
  StringReader reader("");
  auto path = ReceiveToDir(dir.Path(), Header{"empty.txt", 0, std::string(kEmptySha256)}, reader);
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, dir.Path("empty.txt"));
  EXPECT_TRUE(std::filesystem::exists(test::U8Path(*path)));
  EXPECT_EQ(std::filesystem::file_size(test::U8Path(*path)), 0u);
}

// The taken name is numbered as in UniquePath. Comparing the complete set of names also shows that
// no partial file stays beside the result.
TEST(ReceiveToDirTest, NeverReplacesAFile) {
  TempFolder dir;
  WriteFile(dir.Path("x.ext"), "mine");
  StringReader reader("abc");
  auto path = ReceiveToDir(dir.Path(), Header{"x.ext", 3, std::string(kAbcSha256)}, reader);
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, dir.Path("x (1).ext"));
  EXPECT_EQ(ReadFile(dir.Path("x.ext")), "mine");
  EXPECT_EQ(ReadFile(*path), "abc");
  EXPECT_EQ(dir.Names(), (std::set<std::string>{"x.ext", "x (1).ext"}));
}

struct FailureCase {
  const char* label;
  std::string name;
  std::int64_t size;
  std::string sha256;
  std::string content;
  bool reader_fails;  // after content, the reader fails instead of ending
  // Null means the reader's own error, which exists only inside the test body and so cannot be
  // named in the table.
  const core::Error* want;
  // The text FriendlyError must give for the returned error, which shows that the cause survives
  // any wrapping on the way out.
  const char* sentence;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.label;
}

class ReceiveToDirFailureTest : public ::testing::TestWithParam<FailureCase> {};

// Whatever step fails, the folder must end up as it began: no partial file, no final file, and the
// file that was there before still intact.
TEST_P(ReceiveToDirFailureTest, LeavesNothingBehind) {
  const FailureCase& c = GetParam();
  TempFolder dir;
  WriteFile(dir.Path("keep.txt"), "untouched");
  const core::Error stop = core::Error::New("channel closed");
  // Small pieces make the failure come midway: 300000 bytes take at least 74 reads of up to 4096.
  StringReader reader(c.content, 4096);
  if (c.reader_fails) reader.FailAtEnd(stop);
  auto path = ReceiveToDir(dir.Path(), Header{c.name, c.size, c.sha256}, reader);
  ASSERT_FALSE(path) << *path;
  // The reader's error must stay recognisable in the returned one, not be replaced by a general
  // one.
  EXPECT_TRUE(core::Is(path.error(), c.want == nullptr ? stop : *c.want)) << path.error().Message();
  EXPECT_EQ(FriendlyError(path.error()), c.sentence);
  EXPECT_EQ(dir.Names(), std::set<std::string>{"keep.txt"});
  EXPECT_EQ(ReadFile(dir.Path("keep.txt")), "untouched");
}

// ShortReader and ReaderFailsMidway differ only in the flag: both stop after 300000 of 1000000
// bytes, one with a plain end and one with an error, and must be told apart. The name "..." is
// trimmed to nothing and so refused. BadName and BadChecksum have no sentence of their own and
// share the general one.
INSTANTIATE_TEST_SUITE_P(
    Failures, ReceiveToDirFailureTest,
    ::testing::Values(
        FailureCase{"ChecksumMismatch", "a.txt", 3, std::string(kEmptySha256), "abc", false,
                    &ErrDamaged, "The file arrived damaged, so it was discarded."},
        FailureCase{"ShortReader", "a.txt", 1000000, std::string(kMillionASha256),
                    std::string(300000, 'a'), false, &ErrUnexpectedEnd,
                    "The transfer ended before the whole file arrived."},
        FailureCase{"ReaderFailsMidway", "a.txt", 1000000, std::string(kMillionASha256),
                    std::string(300000, 'a'), true, nullptr, "The transfer failed."},
        FailureCase{"TooLarge", "a.txt", 2147483649, std::string(kAbcSha256), "abc", false,
                    &ErrTooLarge, "The file is too large. The limit is 2 GiB."},
        FailureCase{"BadName", "...", 3, std::string(kAbcSha256), "abc", false, &ErrBadName,
                    "The transfer failed."},
        FailureCase{"BadChecksum", "a.txt", 3, "nope", "abc", false, &ErrBadChecksum,
                    "The transfer failed."}),
    [](const ::testing::TestParamInfo<FailureCase>& param) { return param.param.label; });

// ReceiveToDir must not create the target folder itself, so the parent stays empty.
TEST(ReceiveToDirTest, AMissingFolderIsAnError) {
  TempFolder dir;
  StringReader reader("abc");
  auto path =
      ReceiveToDir(dir.Path("missing"), Header{"a.txt", 3, std::string(kAbcSha256)}, reader);
  ASSERT_FALSE(path);
  EXPECT_EQ(dir.Names(), std::set<std::string>{});
}

// ---- FriendlyError ----

TEST(FriendlyErrorTest, PicksTheFirstSentenceThatApplies) {
  struct Case {
    core::Error err;
    const char* want;
  };
  // Errorf keeps the errors passed to it findable, and Wrapping pairs a free text with the errors
  // it counts as. In the last row the permission error comes first in the text, yet the disk
  // sentence is expected, so the order of FriendlyError's own checks decides.
  const std::vector<Case> cases = {
      {ErrTooLarge, "The file is too large. The limit is 2 GiB."},
      {core::Errorf("receive: {}", ErrDamaged), "The file arrived damaged, so it was discarded."},
      {core::Errorf("send: {}", core::ErrCancelled), "The transfer was cancelled."},
      {core::Error::Wrapping("write x: no space left on device", {ErrDiskFull}),
       "The disk on the PC is full, so the file was not saved."},
      {ErrUnexpectedEnd, "The transfer ended before the whole file arrived."},
      {core::Error::Wrapping("open x: permission denied", {ErrPermission}),
       "The PC would not let the file be saved or read."},
      {ErrChanged, "The transfer failed."},
      {ErrNotAFile, "The transfer failed."},
      {core::Error::New("permission denied"), "The transfer failed."},  // text alone counts not
      // Both apply: the earlier row wins.
      {core::Errorf("{}: {}", ErrPermission, ErrDiskFull),
       "The disk on the PC is full, so the file was not saved."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FriendlyError(c.err), c.want) << c.err.Message();
}

// ---- OpenForSend ----

TEST(OpenForSendTest, HashesAndRewindsARegularFile) {
  TempFolder dir;
  const std::string path = dir.Path("notes.txt");
  WriteFile(path, "abc");
  auto out = OpenForSend(std::stop_token(), path);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->name, "notes.txt");
  EXPECT_EQ(out->size, 3);
  EXPECT_EQ(out->sha256, kAbcSha256);
  // Larger than the file, so a single read could also show bytes beyond the expected three.
  std::vector<std::uint8_t> buf(16);
  // Hashing has already read the file to its end. Without the rewind this read would give zero
  // bytes and SendStream would have nothing to send.
  auto n = out->file->Read(buf);
  ASSERT_TRUE(n) << n.error().Message();
  // Only the first n bytes were filled; the rest of the buffer is still zero.
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)), "abc");
}

// A million bytes compared with a published digest, which a hash over only part of the file would
// miss.
TEST(OpenForSendTest, HashesALargeFile) {
  TempFolder dir;
  const std::string path = dir.Path("big.bin");
  WriteFile(path, std::string(1000000, 'a'));
  auto out = OpenForSend(std::stop_token(), path);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->size, 1000000);
  EXPECT_EQ(out->sha256, kMillionASha256);
}

// A folder exists but has no byte stream to send, hence its own error.
TEST(OpenForSendTest, RefusesAFolder) {
  TempFolder dir;
  auto out = OpenForSend(std::stop_token(), dir.Path());
  ASSERT_FALSE(out);
  EXPECT_TRUE(core::Is(out.error(), ErrNotAFile)) << out.error().Message();
}

// ErrNotAFile is kept for things that exist but are not regular files, so a missing path must give
// a different error.
TEST(OpenForSendTest, AMissingFileIsAnError) {
  TempFolder dir;
  auto out = OpenForSend(std::stop_token(), dir.Path("missing.txt"));
  ASSERT_FALSE(out);
  EXPECT_FALSE(core::Is(out.error(), ErrNotAFile)) << out.error().Message();
}

TEST(OpenForSendTest, StopsWhenCancelled) {
  TempFolder dir;
  const std::string path = dir.Path("a.txt");
  WriteFile(path, "abc");
  std::stop_source source;
  // Stopped before the call, with a readable file in place, so cancellation is the only reason
  // left for a failure.
  source.request_stop();
  auto out = OpenForSend(source.get_token(), path);
  ASSERT_FALSE(out);
  EXPECT_TRUE(core::Is(out.error(), core::ErrCancelled)) << out.error().Message();
}

// ---- SendStream ----

TEST(SendStreamTest, SendsChunksOfAtMostSixteenKiB) {
  RecordingLink link;
  const std::string content(40000, 'z');
  StringReader reader(content);
  core::Status s = SendStream(std::stop_token(), link, reader, 40000);
  ASSERT_TRUE(s) << s.error().Message();
  // 40000 is 2 * 16384 + 7232. The link never drains here, but 40000 queued bytes stay below the
  // limit, so there is no pause.
  EXPECT_THAT(link.sends, ElementsAre(16384, 16384, 7232));
  EXPECT_TRUE(link.bytes == content);
}

// Short reads are passed on at once and not gathered into full chunks: 10000 bytes in pieces of
// 3000 give three sends of 3000 and one of 1000.
TEST(SendStreamTest, SendsWhatEachReadGives) {
  RecordingLink link;
  const std::string content(10000, 'y');
  StringReader reader(content, 3000);
  core::Status s = SendStream(std::stop_token(), link, reader, 10000);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_THAT(link.sends, ElementsAre(3000, 3000, 3000, 1000));
  EXPECT_TRUE(link.bytes == content);
}

// An empty file must not cause a send of zero bytes.
TEST(SendStreamTest, SendsNothingForAnEmptyFile) {
  RecordingLink link;
  StringReader reader("");
  core::Status s = SendStream(std::stop_token(), link, reader, 0);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(link.sends.empty());
}

TEST(SendStreamTest, PausesWhileMoreThanOneMiBIsQueued) {
  RecordingLink link;
  // Each query frees 4096 bytes while a full chunk adds 16384. At one query per chunk the queue
  // grows by 12288 a round and passes 1048576 after 86 chunks, well before the 128 chunks of the
  // content are through.
  link.drain = 4096;  // slower than the sender: the queue fills up
  std::string content;
  // The product stays below 15 million, so int does not overflow, and the cast keeps its low byte:
  // 0, 7, 14 and so on.
  for (int i = 0; i < 2 * 1048576; ++i)
    content.push_back(static_cast<char>(i * 7));
  StringReader reader(content);
  core::Status s =
      SendStream(std::stop_token(), link, reader, static_cast<std::int64_t>(content.size()));
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(link.bytes == content);
  // Without this the next check would prove nothing, since a queue that never filled up would pass
  // it too.
  EXPECT_GT(link.answers_over_limit, 0);  // it did have to wait
  EXPECT_EQ(link.sends_over_limit, 0);    // and never sent while over the limit
  EXPECT_THAT(link.sends, Each(Le(kChunk)));
}

TEST(SendStreamTest, CancellationEndsThePause) {
  RecordingLink link;
  // With drain left at zero the queue stays over the limit, so only cancellation can end the wait.
  link.queued = 2 * kQueued;  // never drains
  std::stop_source source;
  // Runs inside BufferedAmount before it answers, so the stop arrives while SendStream is in the
  // middle of its waiting loop.
  link.on_query = [&source](int query) {
    if (query == 3) source.request_stop();
  };
  StringReader reader("abc");
  core::Status s = SendStream(source.get_token(), link, reader, 3);
  ASSERT_FALSE(s);
  EXPECT_TRUE(core::Is(s.error(), core::ErrCancelled)) << s.error().Message();
  EXPECT_TRUE(link.sends.empty());
  // The token has to be checked between two queries: the stop falls in the third, and a fourth
  // must not follow.
  EXPECT_EQ(link.queries, 3);
}

// The announced 20000 bytes still go out, because the growth lies behind them, but none of the
// four extra bytes may be sent.
TEST(SendStreamTest, AFileThatGrewIsChanged) {
  RecordingLink link;
  StringReader reader(std::string(20000, 'g') + "more");
  core::Status s = SendStream(std::stop_token(), link, reader, 20000);
  ASSERT_FALSE(s);
  EXPECT_TRUE(core::Is(s.error(), ErrChanged)) << s.error().Message();
  EXPECT_EQ(link.bytes.size(), 20000u);
}

// The last 100 bytes are missing. What was read before the end has already been sent, so the error
// is the only sign that the transfer is incomplete.
TEST(SendStreamTest, AFileThatShrankEndsUnexpectedly) {
  RecordingLink link;
  StringReader reader(std::string(19900, 's'));
  core::Status s = SendStream(std::stop_token(), link, reader, 20000);
  ASSERT_FALSE(s);
  EXPECT_TRUE(core::Is(s.error(), ErrUnexpectedEnd)) << s.error().Message();
  EXPECT_EQ(link.bytes.size(), 19900u);
}

TEST(SendStreamTest, AReadErrorIsReturned) {
  RecordingLink link;
  const core::Error broken = core::Error::New("read: input/output error");
  StringReader reader(std::string(20000, 'r'));
  // Breaks off after 20000 of 30000 bytes with an error instead of an end, so ErrUnexpectedEnd
  // would be the wrong answer.
  reader.FailAtEnd(broken);
  core::Status s = SendStream(std::stop_token(), link, reader, 30000);
  ASSERT_FALSE(s);
  EXPECT_TRUE(core::Is(s.error(), broken)) << s.error().Message();
}

// ---- SweepStale ----

TEST(SweepStaleTest, RemovesOnlyOldPartialFiles) {
  using namespace std::chrono_literals;
  TempFolder dir;
  // Taken once, so that all ages count from the same moment.
  const auto now = std::filesystem::file_time_type::clock::now();
  auto make = [&](const std::string& name, std::chrono::hours age) {
    // Must come before the time is set, since writing would renew it.
    WriteFile(dir.Path(name), "partial");
    std::filesystem::last_write_time(test::U8Path(dir.Path(name)), now - age);
  };
  // This file and the next lie an hour to either side of the 24-hour limit. The later ones are old
  // enough but miss on the name: no prefix, a prefix that is not at the start, or a suffix that is
  // not at the end.
  make(".ovrix-123.part", 25h);
  make(".ovrix-124.part", 23h);
  make("report.pdf", 25h);
  make("x.ovrix-125.part", 25h);
  make(".ovrix-126.part.txt", 25h);
  const auto folder = test::U8Path(dir.Path(".ovrix-127.part"));
  // Matches by name but is a folder, so it has to stay.
  std::filesystem::create_directory(folder);
  std::error_code ignored;  // not every platform dates folders
  // This overload reports through the error code instead of throwing. The folder must survive
  // whether or not its date could be changed.
  std::filesystem::last_write_time(folder, now - 25h, ignored);

  // The result is the number of files removed, here only the one numbered 123.
  EXPECT_EQ(SweepStale(dir.Path(), 24h), 1);
  EXPECT_EQ(dir.Names(), (std::set<std::string>{".ovrix-124.part", "report.pdf", "x.ovrix-125.part",
                                                ".ovrix-126.part.txt", ".ovrix-127.part"}));
}

TEST(SweepStaleTest, AMissingFolderGivesNothing) {
  using namespace std::chrono_literals;
  TempFolder dir;
  // A folder that does not exist counts as nothing to sweep, not as a failure.
  EXPECT_EQ(SweepStale(dir.Path("missing"), 24h), 0);
}

// A partial file name that SafeName passed through would be swept later.
TEST(SweepStaleTest, NeverTakesAReceivedFile) {
  using namespace std::chrono_literals;
  TempFolder dir;
  StringReader reader("abc");
  auto path = ReceiveToDir(dir.Path(), Header{".ovrix-7.part", 3, std::string(kAbcSha256)}, reader);
  ASSERT_TRUE(path) << path.error().Message();
  // Twice the age limit, so only the name can save the file: SafeName stored it as
  // "_.ovrix-7.part", which no longer starts like a partial file.
  std::filesystem::last_write_time(test::U8Path(*path),
                                   std::filesystem::file_time_type::clock::now() - 48h);
  EXPECT_EQ(SweepStale(dir.Path(), 24h), 0);
  EXPECT_EQ(ReadFile(*path), "abc");
}

// ---- The platform layer's no-replace primitives ----

TEST(OsTest, RenameNeverReplaces) {
  TempFolder dir;
  WriteFile(dir.Path("from.txt"), "new");
  WriteFile(dir.Path("to.txt"), "old");
  // A refusal must leave both files as they were, since the caller still needs the source to try
  // another name.
  core::Status s = os::RenameNoReplace(dir.Path("from.txt"), dir.Path("to.txt"));
  ASSERT_FALSE(s);
  EXPECT_TRUE(core::Is(s.error(), os::ErrExists)) << s.error().Message();
  EXPECT_EQ(ReadFile(dir.Path("from.txt")), "new");
  EXPECT_EQ(ReadFile(dir.Path("to.txt")), "old");

  // Relies on the refused rename having left "from.txt" in place. With a free target the source
  // name must disappear.
  s = os::RenameNoReplace(dir.Path("from.txt"), dir.Path("free.txt"));
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(dir.Names(), (std::set<std::string>{"free.txt", "to.txt"}));
}

TEST(OsTest, CreateNewNeverOpensAnExistingFile) {
  TempFolder dir;
  WriteFile(dir.Path("taken"), "old");
  // Creation has to fail on a taken name instead of opening it. The old content afterwards shows
  // that the file was not truncated either.
  auto file = os::CreateNew(dir.Path("taken"));
  ASSERT_FALSE(file);
  EXPECT_TRUE(core::Is(file.error(), os::ErrExists)) << file.error().Message();
  EXPECT_EQ(ReadFile(dir.Path("taken")), "old");
}

TEST(OsTest, ExistsTellsNotFoundFromFound) {
  TempFolder dir;
  WriteFile(dir.Path("here"), "");
  // The fallback is the opposite of the expected answer here and in the next check, so an error
  // cannot pass for either result. The file is empty, which still counts as existing.
  EXPECT_EQ(os::Exists(dir.Path("here")).value_or(false), true);
  EXPECT_EQ(os::Exists(dir.Path("gone")).value_or(true), false);
}

}  // namespace
}  // namespace ovrix::transfer
