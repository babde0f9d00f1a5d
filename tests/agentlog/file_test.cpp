/*
 * Exercises the size-limited log file: when a write rotates it, how the numbered copies shift, and
 * what happens when a rename or a reset fails. The tests write real files in a temporary folder
 * and read them back, with small limits and replaced rename and reset functions to force the rare
 * paths. The rule behind most of them is that a line is never split: if it would not fit, the file
 * is rotated first and the line starts the new one.
 */
#include "agentlog/file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "temp_folder.h"

namespace ovrix::agentlog {
namespace {

using test::Exists;
using test::ReadFile;
using test::TempFolder;
using test::WriteFile;

// Compares long file contents without printing megabytes on failure.
void ExpectContent(const std::string& path, const std::string& want) {
  const std::string got = ReadFile(path);
  EXPECT_TRUE(got == want) << path << ": got " << got.size() << " bytes, want " << want.size();
}

struct RotationCase {
  const char* name;
  std::uint64_t before;  // bytes already in the file
  std::size_t line;      // length of the line written
  bool rotates;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const RotationCase& c, std::ostream* os) {
  *os << c.name;
}

class RotationTest : public ::testing::TestWithParam<RotationCase> {};

TEST_P(RotationTest, RotatesOnlyWhenTheLineWouldPassTheLimit) {
  const RotationCase& c = GetParam();
  TempFolder dir;
  const std::string path = dir.Path("agent.log");
  const std::string old(c.before, 'o');
  WriteFile(path, old);
  // The newline counts towards the length: a line of 6 is five letters and the newline.
  std::string line(c.line - 1, 'n');
  line.push_back('\n');

  auto file = File::Open(path);
  ASSERT_TRUE(file) << file.error().Message();
  auto n = (*file)->Write(line);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, line.size());

  if (c.rotates) {
    ExpectContent(path, line);
    ExpectContent(path + ".1", old);
  } else {
    ExpectContent(path, old + line);
    EXPECT_FALSE(Exists(path + ".1"));
  }
  // The live file passes through the name .rotating on its way to .1, so a leftover would mean a
  // rotation that stopped halfway.
  EXPECT_FALSE(Exists(path + ".rotating"));
}

// With 6 bytes free, a 6-byte line ends exactly at kMaxBytes and stays, while a 7-byte line passes
// it by one and rotates. An empty file takes even an oversized line: rotating would only leave an
// empty copy, and the line still would not fit.
INSTANTIATE_TEST_SUITE_P(
    Limits, RotationTest,
    ::testing::Values(RotationCase{"FullFileThenLine", kMaxBytes, 10, true},
                      RotationCase{"LineEndsExactlyAtLimit", kMaxBytes - 6, 6, false},
                      RotationCase{"LineOneBytePastLimit", kMaxBytes - 6, 7, true},
                      RotationCase{"EmptyFileTakesAnOversizedLine", 0, kMaxBytes + 1, false}),
    [](const ::testing::TestParamInfo<RotationCase>& param) { return param.param.name; });

TEST(FileTest, RotationShiftsCopiesAndDropsTheOldest) {
  TempFolder dir;
  const std::string path = dir.Path("agent.log");
  WriteFile(path, "sixteen bytes..\n");
  WriteFile(path + ".1", "first copy\n");
  WriteFile(path + ".2", "second copy\n");

  FileOptions options;
  // The file already holds exactly 16 bytes, so the first write of 9 rotates. keep stays at its
  // default, under which .2 is the last copy: the old .1 moves there and "second copy" is dropped.
  options.max_bytes = 16;
  auto file = File::Open(path, options);
  ASSERT_TRUE(file) << file.error().Message();
  ASSERT_TRUE((*file)->Write("new line\n"));
  ExpectContent(path, "new line\n");
  ExpectContent(path + ".1", "sixteen bytes..\n");
  ExpectContent(path + ".2", "first copy\n");

  // The file it started counts too: 9 + 10 bytes pass 16.
  ASSERT_TRUE((*file)->Write("more text\n"));
  ExpectContent(path, "more text\n");
  ExpectContent(path + ".1", "new line\n");
  ExpectContent(path + ".2", "sixteen bytes..\n");
  EXPECT_FALSE(Exists(path + ".3"));
  EXPECT_FALSE(Exists(path + ".rotating"));
}

TEST(FileTest, FailedRenameEmptiesTheFileInPlace) {
  TempFolder dir;
  const std::string path = dir.Path("agent.log");
  WriteFile(path, "sixteen bytes..\n");

  std::vector<std::pair<std::string, std::string>> renames;
  FileOptions options;
  options.max_bytes = 16;
  // Refuses each rename, as happens when another process holds the file, and records what was
  // tried.
  options.rename = [&renames](const std::string& from, const std::string& to) -> core::Status {
    renames.emplace_back(from, to);
    return core::Fail(core::Error::New("agentlog: rename: in use"));
  };
  auto file = File::Open(path, options);
  ASSERT_TRUE(file) << file.error().Message();

  ASSERT_TRUE((*file)->Write("after\n"));
  // One pair only: after the refusal no further rename is attempted for this write.
  EXPECT_THAT(renames, ::testing::ElementsAre(std::pair(path, path + ".rotating")));
  // The old 16 bytes are gone. Emptying the file keeps it within its limit at the price of its
  // content.
  ExpectContent(path, "after\n");
  EXPECT_FALSE(Exists(path + ".1"));

  // The emptied file counts from zero again: no further rotation yet.
  ASSERT_TRUE((*file)->Write("again\n"));
  // 6 + 6 = 12 bytes stay under 16, so this write has no reason to rotate.
  EXPECT_EQ(renames.size(), 1u);
  ExpectContent(path, "after\nagain\n");
}

TEST(FileTest, FailedRenameAndResetKeepAppendingAndRetryAfterBackoff) {
  TempFolder dir;
  const std::string path = dir.Path("agent.log");
  const std::string old = "sixteen bytes..\n";
  WriteFile(path, old);

  int renames = 0;
  std::vector<std::string> resets;
  FileOptions options;
  options.max_bytes = 16;
  options.rename = [&renames](const std::string&, const std::string&) -> core::Status {
    ++renames;
    return core::Fail(core::Error::New("agentlog: rename: in use"));
  };
  // Replaces the fallback that empties the file. With rename and reset both failing there is no
  // way to make room, and the log must grow past max_bytes rather than lose lines.
  options.reset = [&resets](const std::string& p) -> core::Result<Handle> {
    resets.push_back(p);
    return core::Fail(core::Error::New("agentlog: open: in use"));
  };
  auto file = File::Open(path, options);
  ASSERT_TRUE(file) << file.error().Message();

  // After the first failed attempt the next one waits for 64 KiB more: the
  // 64th line of 1 KiB ends exactly there, the 65th passes it.
  const std::string line(1024, 'x');
  std::string want = old;
  for (int i = 1; i <= 64; ++i) {
    ASSERT_TRUE((*file)->Write(line));
    want += line;
    ASSERT_EQ(renames, 1) << "after line " << i;
  }
  EXPECT_EQ(resets, std::vector<std::string>{path});
  ASSERT_TRUE((*file)->Write(line));
  want += line;
  EXPECT_EQ(renames, 2);
  // The second attempt goes through both steps again, not just the rename.
  EXPECT_EQ(resets.size(), 2u);
  // All 16 + 65 * 1024 = 66576 bytes are in the live file: a failed rotation costs no content.
  ExpectContent(path, want);
  EXPECT_FALSE(Exists(path + ".1"));
}

// Every write goes to the end of the file, wherever someone else has
// taken it meanwhile.
TEST(FileTest, WritesAppendAfterWhatAnotherWriterAdded) {
  TempFolder dir;
  const std::string path = dir.Path("agent.log");
  auto file = File::Open(path);
  ASSERT_TRUE(file) << file.error().Message();
  ASSERT_TRUE((*file)->Write("ours 1\n"));
  {
    // The inner scope closes this stream and so flushes it; otherwise its line could still be
    // buffered when ours is written.
    std::ofstream other(path, std::ios::binary | std::ios::app);
    other << "theirs\n";
  }
  ASSERT_TRUE((*file)->Write("ours 2\n"));
  EXPECT_EQ(ReadFile(path), "ours 1\ntheirs\nours 2\n");
}

TEST(FileTest, WritesAfterCloseFailAndWriteNothing) {
  TempFolder dir;
  const std::string path = dir.Path("agent.log");
  auto file = File::Open(path);
  ASSERT_TRUE(file) << file.error().Message();
  ASSERT_TRUE((*file)->Write("before\n"));
  ASSERT_TRUE((*file)->Close());

  auto n = (*file)->Write("after\n");
  ASSERT_FALSE(n);
  // Matched against ErrFileClosed rather than by its text, so the wording is free to change.
  EXPECT_TRUE(core::Is(n.error(), ErrFileClosed));
  EXPECT_EQ(ReadFile(path), "before\n");
  // A second Close is allowed and reports success.
  EXPECT_TRUE((*file)->Close());
}

TEST(FileTest, OpenNamedCreatesTheFolderAndReportsWhatItCannotOpen) {
  TempFolder dir;
  // Two missing levels show that OpenNamed makes the whole chain of folders. File::Open, used
  // further down, makes none and fails instead.
  auto file = OpenNamed(dir.Path("a/b"), "agent.log");
  ASSERT_TRUE(file) << file.error().Message();
  ASSERT_TRUE((*file)->Write("line\n"));
  EXPECT_EQ(ReadFile(dir.Path("a/b/agent.log")), "line\n");

  WriteFile(dir.Path("plain"), "a file, not a folder");
  auto blocked = OpenNamed(dir.Path("plain/sub"), "agent.log");
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().Message(), ::testing::StartsWith("agentlog: create folder "));

  auto missing = File::Open(dir.Path("missing/agent.log"));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(),
              ::testing::StartsWith("agentlog: open " + dir.Path("missing/agent.log") + ": "));
}

// Several threads write numbered lines of different lengths through many
// rotations. Every line must arrive whole, each thread's lines in order,
// and no file may pass the limit.
TEST(FileTest, ConcurrentWritesLandWholeAcrossRotations) {
  constexpr int kThreads = 4;
  constexpr int kLines = 400;
  constexpr int kKeepAll = 200;  // enough copies that no line is dropped
  TempFolder dir;
  const std::string path = dir.Path("agent.log");
  FileOptions options;
  // The longest line is 68 bytes, so the exception for oversized lines never applies. The threads
  // write 58524 bytes in all, which takes at least 15 files of this size.
  options.max_bytes = 4096;
  options.keep = kKeepAll;
  auto opened = File::Open(path, options);
  ASSERT_TRUE(opened) << opened.error().Message();
  File& file = **opened;

  const auto make_line = [](int thread, int i) {
    return "t" + std::to_string(thread) + " " + std::to_string(i) + " " +
           std::string(static_cast<std::size_t>(i % 61), static_cast<char>('a' + thread)) + "\n";
  };
  {
    // jthread joins when destroyed, so the end of this scope waits for the writers before the file
    // is closed and read.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop changes it while earlier threads are still
      // running.
      writers.emplace_back([&file, &make_line, t] {
        for (int i = 0; i < kLines; ++i) {
          const std::string line = make_line(t, i);
          auto n = file.Write(line);
          EXPECT_TRUE(n && *n == line.size());
        }
      });
    }
  }
  ASSERT_TRUE(file.Close());
  ASSERT_FALSE(Exists(path + "." + std::to_string(kKeepAll)));

  // Oldest copy first, the live file last.
  std::vector<std::string> files;
  // A higher number is an older copy, so counting down gives the order of writing, which the line
  // numbers need across file borders.
  for (int n = kKeepAll - 1; n >= 1; --n) {
    const std::string copy = path + "." + std::to_string(n);
    if (Exists(copy)) files.push_back(copy);
  }
  files.push_back(path);
  ASSERT_GT(files.size(), 10u) << "too few rotations to exercise them";

  // A thread not seen yet starts at 0, which is also its first line number.
  std::map<int, int> next;  // thread -> next line number expected
  for (const std::string& f : files) {
    const std::string content = ReadFile(f);
    EXPECT_LE(content.size(), options.max_bytes) << f;
    std::istringstream lines(content);
    std::string got;
    while (std::getline(lines, got)) {
      int thread = -1;
      int i = -1;
      std::istringstream fields(got);
      char t = 0;
      fields >> t >> thread >> i;
      ASSERT_TRUE(thread >= 0 && thread < kThreads) << got;
      ASSERT_EQ(i, next[thread]) << "in " << f;
      // getline removes the newline, so it is put back before the comparison.
      ASSERT_EQ(got + "\n", make_line(thread, i));
      ++next[thread];
    }
  }
  // The order check cannot notice lines missing at the end; reaching kLines for each thread rules
  // that out.
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(next[t], kLines) << "thread " << t;
}

}  // namespace
}  // namespace ovrix::agentlog
