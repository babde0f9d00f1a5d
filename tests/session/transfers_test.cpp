// The transfer hub over an in-memory "file" channel: files coming to the PC
// (refusals, storing, stopping), files going from the PC (the dialog, the
// offer, the bytes), the gate and the channel's life, and the hub inside a
// live media session (a prompt, the indicator line, input held while the
// person chooses).
#include "session/transfers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>

#include "../agentlog/temp_folder.h"
#include "session/media.h"
#include "session/texts.h"
#include "session_fixture.h"
#include "transfer/sha256.h"

namespace ovrix::session {
namespace {

using namespace std::chrono_literals;
using namespace ovrix::session::testing;
using agentlog::test::TempFolder;
using protocol::Transfer;
namespace fs = std::filesystem;

// The platform's SHA-256, which the transfer tests check against known
// digests.
std::string Sha256Hex(std::span<const std::uint8_t> data) {
  core::Result<transfer::Sha256> hash = transfer::Sha256::Start();
  // The streamed text is evaluated only when the expectation fails, so error() is not called on a
  // successful result. After a failure the function still returns, with an empty digest.
  EXPECT_TRUE(hash) << hash.error().Message();
  if (!hash) return {};
  EXPECT_TRUE(hash->Update(data));
  core::Result<std::string> hex = hash->Finish();
  EXPECT_TRUE(hex) << hex.error().Message();
  return hex ? *hex : std::string();
}

std::vector<std::uint8_t> RandomBytes(std::size_t n) {
  // Seeded with the length, so a given size yields the same bytes in each run, and two calls with
  // the same size return equal content.
  std::mt19937 gen(static_cast<unsigned>(n));
  std::vector<std::uint8_t> out(n);
  for (auto& b : out)
    b = static_cast<std::uint8_t>(gen());
  return out;
}

std::string ReadFile(const fs::path& path) {
  // Binary mode keeps line ends as they are on disk. A file that can't be opened reads as an empty
  // string, so callers that care whether it exists check that separately.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The viewer's end of a "file" channel: records what the agent sends and
// lets the test set how much is queued.
class FileChannel final : public rtc::DataChannel {
 public:
  explicit FileChannel(std::string label = "file") : label_(std::move(label)) {}
  const std::string& Label() const override { return label_; }
  // The hub's handlers are kept in public members, and the tests play the network by calling them
  // directly.
  void OnOpen(std::function<void()> h) override { on_open = std::move(h); }
  void OnMessage(std::function<void(std::span<const std::uint8_t>, bool)> h) override {
    on_message = std::move(h);
  }
  void OnClose(std::function<void()> h) override { on_close = std::move(h); }
  std::uint64_t BufferedAmount() const override { return buffered.load(); }
  core::Status Send(std::span<const std::uint8_t> data) override {
    // Successive sends run together into one byte stream, so tests compare whole contents and do
    // not depend on how the hub cuts its pieces.
    bytes.Update([&](auto& v) { v.insert(v.end(), data.begin(), data.end()); });
    return {};
  }
  core::Status SendText(std::string_view text) override {
    // Parsing what the agent sends checks that it is a valid record; text that doesn't parse fails
    // the test and is not recorded.
    core::Result<Transfer> t = protocol::ParseTransfer(text);
    EXPECT_TRUE(t) << text;
    if (t) records.Update([&](auto& v) { v.push_back(*t); });
    return {};
  }
  // Just notes the call. on_close is not triggered, so a test that wants the hub to see a closed
  // channel calls on_close itself.
  void Close() override { closed = true; }

  void Text(const Transfer& t) {
    const std::string json = protocol::ToJSON(t);
    // Runs the hub's handler on the calling thread, with true marking a text message. The channel
    // must be attached first, since calling an empty std::function throws.
    on_message(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()), true);
  }
  void Binary(std::span<const std::uint8_t> data) { on_message(data, false); }

  // Waits for a record of type t (with id, when given); the n-th such.
  std::optional<Transfer> Wait(const std::string& t, const std::string& id = "") {
    std::optional<Transfer> found;
    // The predicate looks through the whole history, so a record that came before the call counts
    // too. The earliest match is returned, which means a second record with the same type and id
    // can't be told from the first. Without a match the result is empty.
    records.WaitUntil([&](const std::vector<Transfer>& v) {
      for (const Transfer& r : v) {
        if (r.T == t && (id.empty() || r.ID == id)) {
          found = r;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<std::string> Types() {
    std::vector<std::string> out;
    for (const Transfer& r : records.Get())
      out.push_back(r.T + (r.Msg.empty() ? "" : " " + r.Msg));
    return out;
  }

  std::function<void()> on_open, on_close;
  std::function<void(std::span<const std::uint8_t>, bool)> on_message;
  std::atomic<std::uint64_t> buffered{0};
  std::atomic<bool> closed{false};
  Watched<std::vector<Transfer>> records;
  Watched<std::vector<std::uint8_t>> bytes;

 private:
  std::string label_;
};

// The members are public so that the case tables further down, whose lambdas receive a HubTest&,
// can send chunks, move the gate and replace the channel.
class HubTest : public ::testing::Test {
 public:
  // Members are initialised before this body runs, so log_ already exists although it is declared
  // at the end of the class.
  HubTest() { previous_log_ = core::SetLogSink(log_); }
  ~HubTest() override {
    // hub_ is null when a test did not call Make. The wait after shutdown gives the hub's work
    // time to end while folder_ and the capturing log are still in place.
    if (hub_) {
      hub_->shutdown();
      (void)WaitFor([&] { return !hub_->busyForTest(); });
    }
    core::SetLogSink(previous_log_);
  }

  // A hub with an open gate and a "file" channel, receiving into folder_.
  void Make(const std::function<void(Config&)>& change = {}) {
    Config cfg;
    cfg.Downloads = [this]() -> core::Result<std::string> { return folder_.Path(); };
    // The hub's threads may outlive the test by a moment: what they touch
    // is shared with them.
    cfg.PickFile = [seen = seen_](std::stop_token token,
                                  const std::string& technician) -> core::Result<std::string> {
      seen->picks.Update([&](auto& v) { v.push_back(technician); });
      return seen->pick(token);
    };
    cfg.offerWait = 10s;
    // Runs after the defaults are set, so a test can replace any of them, including setting a
    // callback to null.
    if (change) change(cfg);
    hub_ = std::make_shared<xfers>(
        cfg, xfers::Owner{.technician = "Ann",
                          .token = stop_.get_token(),
                          .setPick =
                              [seen = seen_](bool p) {
                                seen->pick_state.Update([&](auto& v) { v.push_back(p); });
                              },
                          .notify = [seen = seen_] { seen->notified.fetch_add(1); }});
    // The second argument is false for a "file" channel; the clipboard tests pass true for theirs.
    hub_->attach(file_, false);
    // The fixture raises seq_ before each gate change, so every change carries a higher number
    // than the one before.
    hub_->setGate(true, "", ++seq_);
  }

  Transfer Put(const std::string& id, const std::string& name,
               std::span<const std::uint8_t> content) {
    // A correct request: the size and digest are taken from the content. Tests that need a wrong
    // request build the record by hand or change this one.
    return {.T = "put",
            .ID = id,
            .Name = name,
            .Size = static_cast<std::int64_t>(content.size()),
            .SHA256 = Sha256Hex(content)};
  }
  // Sends content as chunks of at most 16 KiB.
  void Chunks(std::span<const std::uint8_t> content) {
    // 40000 bytes go out as 16384, 16384 and 7232. Empty content sends nothing, which suits an
    // empty file since it needs no chunk.
    for (std::size_t at = 0; at < content.size(); at += 16384) {
      file_->Binary(content.subspan(at, std::min<std::size_t>(16384, content.size() - at)));
    }
  }
  std::vector<std::string> Entries() {
    std::vector<std::string> names;
    // Lists whatever is in the folder, so a partial file left behind shows up as an extra name.
    // Directory order is unspecified, hence the sort.
    for (const auto& e : fs::directory_iterator(folder_.Path())) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TempFolder folder_;
  std::shared_ptr<FileChannel> file_ = std::make_shared<FileChannel>();
  std::shared_ptr<xfers> hub_;
  std::stop_source stop_;
  std::uint64_t seq_ = 0;
  struct Seen {
    // An empty path means that the person chose nothing; this is what a test gets unless it
    // assigns pick_.
    std::function<core::Result<std::string>(std::stop_token)> pick =
        [](std::stop_token) -> core::Result<std::string> { return std::string(); };
    Watched<std::vector<std::string>> picks;
    Watched<std::vector<bool>> pick_state;
    std::atomic<int> notified{0};
  };
  const std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  // These references alias fields of seen_, so they have to be declared after it: members are
  // initialised in declaration order.
  std::function<core::Result<std::string>(std::stop_token)>& pick_ = seen_->pick;
  Watched<std::vector<std::string>>& picks_ = seen_->picks;
  Watched<std::vector<bool>>& pick_state_ = seen_->pick_state;
  std::atomic<int>& notified_ = seen_->notified;
  std::shared_ptr<CaptureLog> log_ = std::make_shared<CaptureLog>();
  std::shared_ptr<core::LogSink> previous_log_;
};

// ---------------------------------------------------------------------------
// Files coming to the PC.

TEST_F(HubTest, AFileSentToThePCLandsWholeUnderItsSafeName) {
  Make();
  // 100000 bytes make seven chunks: six of 16384 and a last one of 1696.
  const std::vector<std::uint8_t> content = RandomBytes(100000);
  // The path parts in front are dropped, so the file lands in the download folder as "report.PDF"
  // and nothing is written above it.
  Transfer put = Put("t1", "..\\..\\report.PDF", content);
  // The checksum is compared without regard to case.
  std::transform(put.SHA256.begin(), put.SHA256.end(), put.SHA256.begin(), ::toupper);
  file_->Text(put);
  ASSERT_TRUE(file_->Wait("ready", "t1"));
  Chunks(content);
  const std::optional<Transfer> done = file_->Wait("done", "t1");
  ASSERT_TRUE(done) << ::testing::PrintToString(file_->Types());
  EXPECT_EQ(done->Name, "report.PDF");
  EXPECT_EQ(ReadFile(fs::path(folder_.Path()) / "report.PDF"),
            std::string(content.begin(), content.end()));
  // A single entry also shows that no partial file remains beside the finished one.
  EXPECT_THAT(Entries(), ::testing::ElementsAre("report.PDF"));
  EXPECT_TRUE(WaitFor([&] { return notified_.load() >= 2; }));  // started and ended

  // The same name again is stored beside it; an empty file needs no chunk.
  file_->Text(Put("t2", "report.PDF", {}));
  // No Chunks call comes in between: with an announced size of 0 the hub finishes the file by
  // itself.
  const std::optional<Transfer> second = file_->Wait("done", "t2");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Name, "report (1).PDF");
  EXPECT_EQ(fs::file_size(fs::path(folder_.Path()) / "report (1).PDF"), 0u);
}

// One refused "put". `config` changes the hub before the request, `closed_gate` shuts the gate
// after Make has opened it, and `msg` is the exact sentence the viewer must receive.
struct Refusal {
  const char* name;
  std::function<void(Config&)> config;
  Transfer put;
  bool closed_gate = false;
  std::string msg;
};

// Lets GoogleTest show the case's name instead of the raw bytes of the struct.
void PrintTo(const Refusal& r, std::ostream* os) {
  *os << r.name;
}

class PutRefusalTest : public HubTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(PutRefusalTest, IsAnErrWithItsSentence) {
  // Cases written with {} hold an empty function, which Make recognises and skips.
  Make(GetParam().config);
  if (GetParam().closed_gate) hub_->setGate(false, "", ++seq_);
  file_->Text(GetParam().put);
  // Waits for any "err" without naming an id, so a reply with the wrong id fails the comparison
  // below instead of running into a timeout.
  const std::optional<Transfer> err = file_->Wait("err");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->ID, GetParam().put.ID);
  EXPECT_EQ(err->Msg, GetParam().msg);
  // Exactly one record: the refusal comes instead of "ready", not after it.
  EXPECT_THAT(file_->Types(), ::testing::SizeIs(1));
  EXPECT_TRUE(Entries().empty());
}

// A well-formed digest of 64 hex digits, so the other cases are not refused over their checksum.
// ShortChecksum drops the first digit and sends 63.
const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// An arbitrary failure. Downloads failing with it gives kNoDownloadsFolder and FreeSpace failing
// with it gives kNoFreeSpace, so the sentence follows the step that failed and not the error's own
// text.
const core::Error& kDiskGone = core::Sentinel("disk gone");

INSTANTIATE_TEST_SUITE_P(
    Cases, PutRefusalTest,
    ::testing::Values(
        Refusal{"GateClosed",
                {},
                {.T = "put", .ID = "a", .Name = "x", .SHA256 = kEmptySha},
                true,
                texts::kTransferNotReady},
        Refusal{"NoDownloads",
                [](Config& c) { c.Downloads = nullptr; },
                {.T = "put", .ID = "a", .Name = "x", .SHA256 = kEmptySha},
                false,
                texts::kCannotReceive},
        Refusal{"BadName",
                {},
                {.T = "put", .ID = "a", .Name = "dir/ . .", .SHA256 = kEmptySha},
                false,
                "that file name can't be used."},
        Refusal{"OverTwoGiB",
                {},
                {.T = "put", .ID = "a", .Name = "x", .Size = 2147483649, .SHA256 = kEmptySha},
                false,
                texts::kTransferTooLarge},
        Refusal{"NegativeSize",
                {},
                {.T = "put", .ID = "a", .Name = "x", .Size = -1, .SHA256 = kEmptySha},
                false,
                texts::kTransferTooLarge},
        Refusal{"ShortChecksum",
                {},
                {.T = "put", .ID = "a", .Name = "x", .SHA256 = kEmptySha.substr(1)},
                false,
                "the file's checksum is missing or invalid."},
        Refusal{"NobodySignedIn",
                [](Config& c) {
                  c.Downloads = []() -> core::Result<std::string> {
                    // Unlike kDiskGone below, this error has a sentence of its own that reaches
                    // the viewer.
                    return core::Fail(transfer::ErrNobodySignedIn);
                  };
                },
                {.T = "put", .ID = "a", .Name = "x", .SHA256 = kEmptySha},
                false,
                "Nobody is signed in on this PC."},
        Refusal{"NoDownloadsFolder",
                [](Config& c) {
                  c.Downloads = []() -> core::Result<std::string> { return core::Fail(kDiskGone); };
                },
                {.T = "put", .ID = "a", .Name = "x", .SHA256 = kEmptySha},
                false,
                texts::kNoDownloadsFolder},
        Refusal{"FreeSpaceUnknown",
                [](Config& c) {
                  // Free space that can't be determined is refused with the same sentence as too
                  // little of it.
                  c.FreeSpace = [](const std::string&) -> core::Result<std::uint64_t> {
                    return core::Fail(kDiskGone);
                  };
                },
                {.T = "put", .ID = "a", .Name = "x", .SHA256 = kEmptySha},
                false,
                texts::kNoFreeSpace},
        // A file must leave 1 GiB free.
        Refusal{"FreeSpaceShort",
                [](Config& c) {
                  c.FreeSpace = [](const std::string&) -> core::Result<std::uint64_t> {
                    // One byte short: 1073741923 free minus the file's 100 leaves 1073741823, and
                    // 1 GiB is 1073741824.
                    return std::uint64_t{1073741824 + 99};
                  };
                },
                {.T = "put", .ID = "a", .Name = "x", .Size = 100, .SHA256 = kEmptySha},
                false,
                texts::kNoFreeSpace}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(HubTest, ExactlyTwoGiBIsAccepted) {
  Make([](Config& c) {
    c.FreeSpace = [](const std::string&) -> core::Result<std::uint64_t> {
      // 4 GiB free leaves 2 GiB after the file, well over the 1 GiB that has to remain, so the
      // size limit alone is under test. OverTwoGiB asks for one byte more and is refused.
      return std::uint64_t{4} << 30;
    };
  });
  file_->Text(
      {.T = "put", .ID = "big", .Name = "big.bin", .Size = 2147483648, .SHA256 = kEmptySha});
  ASSERT_TRUE(file_->Wait("ready", "big"));
  // Ends the upload at once; none of the 2 GiB is sent, so the digest given above is not compared
  // with anything.
  file_->Text({.T = "abort", .ID = "big"});
}

// One way to end an upload early. `send` runs after the hub has answered "ready" for id "u" and
// receives the 40000 bytes that were announced.
struct Broken {
  const char* name;
  std::function<void(HubTest&, FileChannel&, std::span<const std::uint8_t>)> send;
  std::string msg;  // empty: stopped silently
};

void PrintTo(const Broken& b, std::ostream* os) {
  *os << b.name;
}

class BrokenUploadTest : public HubTest, public ::testing::WithParamInterface<Broken> {};

// Whatever ends an upload early, no file and no partial file stay behind.
TEST_P(BrokenUploadTest, LeavesNothingBehind) {
  // Short enough for the two stalled cases to end quickly; the remaining cases act at once and do
  // not depend on it.
  Make([](Config& c) { c.idleTimeout = 100ms; });
  const std::vector<std::uint8_t> content = RandomBytes(40000);
  file_->Text(Put("u", "notes.txt", content));
  ASSERT_TRUE(file_->Wait("ready", "u"));
  // Keeps the original channel, because the ChannelClosed case puts a new one into file_ while the
  // upload's records stay with this one.
  const std::shared_ptr<FileChannel> first = file_;
  GetParam().send(*this, *file_, content);
  if (GetParam().msg.empty()) {
    // Silent: nothing follows "ready", and the hub takes a new file.
    ASSERT_TRUE(WaitFor([&] { return !hub_->busyForTest(); }));
    // Goes through file_, which may be the new channel by now. Finishing this file shows that the
    // ended upload no longer blocks the hub.
    file_->Text(Put("next", "next.txt", {}));
    ASSERT_TRUE(file_->Wait("done", "next"));
    std::vector<std::string> types = first->Types();
    // On a shared channel "ready" was sent for both "u" and "next", which makes 2. When the
    // channel was replaced, the first one saw just the "ready" for "u".
    EXPECT_EQ(std::count(types.begin(), types.end(), "ready"), first == file_ ? 2 : 1);
    EXPECT_THAT(types, ::testing::Not(::testing::Contains(::testing::StartsWith("err"))));
    EXPECT_THAT(Entries(), ::testing::ElementsAre("next.txt"));
  } else {
    const std::optional<Transfer> err = file_->Wait("err", "u");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Msg, GetParam().msg);
    // The "err" alone is not taken as the end: the folder is inspected once the transfer line is
    // empty too.
    ASSERT_TRUE(WaitFor([&] { return hub_->status().empty(); }));
    EXPECT_TRUE(Entries().empty()) << ::testing::PrintToString(Entries());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenUploadTest,
    ::testing::Values(Broken{"OneByteTooMany",
                             [](HubTest& hub, FileChannel&, std::span<const std::uint8_t> c) {
                               // Sends 39999 bytes and then two more, 40001 in total against the
                               // 40000 announced, so the excess arrives inside an otherwise valid
                               // chunk.
                               hub.Chunks(c.first(c.size() - 1));
                               const std::uint8_t two[2] = {c.back(), 0};
                               hub.Chunks(two);
                             },
                             texts::kTransferTooBig},
                      Broken{"Damaged",
                             [](HubTest& hub, FileChannel&, std::span<const std::uint8_t> c) {
                               std::vector<std::uint8_t> bad(c.begin(), c.end());
                               // Flips a single bit. The length still matches the announcement, so
                               // the checksum is what reveals the damage.
                               bad[100] ^= 1;
                               hub.Chunks(bad);
                             },
                             "The file arrived damaged, so it was discarded."},
                      Broken{"Stalled",
                             [](HubTest&, FileChannel&, std::span<const std::uint8_t>) {},
                             texts::kTransferStalled},
                      Broken{"StalledHalfway",
                             [](HubTest& hub, FileChannel&, std::span<const std::uint8_t> c) {
                               // Two chunks, 16384 and 3616 bytes, then silence until the idle
                               // timeout passes.
                               hub.Chunks(c.first(20000));
                             },
                             texts::kTransferStalled},
                      Broken{"PromptOpened",
                             [](HubTest& hub, FileChannel&, std::span<const std::uint8_t> c) {
                               hub.Chunks(c.first(20000));
                               // The reason given when closing the gate becomes the sentence of
                               // the upload's "err".
                               hub.hub_->setGate(false, texts::kPromptStopsTransfer, ++hub.seq_);
                               hub.Chunks(c.subspan(20000));  // dropped: the gate is closed
                               // Opening the gate again does not revive the upload; the case still
                               // expects its "err" and an empty folder.
                               hub.hub_->setGate(true, "", ++hub.seq_);
                             },
                             texts::kPromptStopsTransfer},
                      Broken{"Aborted",
                             [](HubTest& hub, FileChannel& f, std::span<const std::uint8_t> c) {
                               hub.Chunks(c.first(20000));
                               f.Text(
                                   {.T = "abort", .ID = "other"});  // not this one: nothing happens
                               f.Text({.T = "abort", .ID = "u"});
                             },
                             ""},
                      Broken{"ChannelClosed",
                             [](HubTest& hub, FileChannel& f, std::span<const std::uint8_t> c) {
                               hub.Chunks(c.first(20000));
                               f.on_close();
                               // A new channel may attach and carries on.
                               auto next = std::make_shared<FileChannel>();
                               hub.hub_->attach(next, false);
                               // The test goes on with file_, so it has to point to the channel
                               // that is now attached before this case returns.
                               hub.file_ = next;
                             },
                             ""}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(HubTest, OneFileAtATimeAndAtMostTheSessionsLimit) {
  // Accepted files use up the limit: "1" is stored, "3" aborted and "4" stored, which makes three,
  // so "5" is refused. "2" was turned away as busy and does not count, or "4" would not have been
  // accepted.
  Make([](Config& c) { c.sessionFiles = 3; });
  const std::vector<std::uint8_t> content = RandomBytes(1000);
  file_->Text(Put("1", "a.txt", content));
  // Without chunks "1" stays in progress, which is what makes the request for "2" collide with it.
  ASSERT_TRUE(file_->Wait("ready", "1"));
  file_->Text(Put("2", "b.txt", content));
  const std::optional<Transfer> busy = file_->Wait("err", "2");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->Msg, texts::kUploadBusy);
  Chunks(content);
  ASSERT_TRUE(file_->Wait("done", "1"));
  // A failed file counts as much as a stored one.
  file_->Text(Put("3", "c.txt", content));
  ASSERT_TRUE(file_->Wait("ready", "3"));
  file_->Text({.T = "abort", .ID = "3"});
  // An abort sends no record to wait for, so the empty transfer line marks the point where the
  // next file can be accepted.
  ASSERT_TRUE(WaitFor([&] { return hub_->status().empty(); }));
  file_->Text(Put("4", "d.txt", content));
  ASSERT_TRUE(file_->Wait("ready", "4"));
  Chunks(content);
  ASSERT_TRUE(file_->Wait("done", "4"));
  file_->Text(Put("5", "e.txt", content));
  const std::optional<Transfer> limit = file_->Wait("err", "5");
  ASSERT_TRUE(limit);
  EXPECT_EQ(limit->Msg, texts::kSessionLimit);
}

// A disk that does not keep up never holds the channel's thread: the bytes
// wait in a bounded queue, and past it the file fails with a sentence.
TEST_F(HubTest, ASlowDiskNeverHoldsTheChannelThread) {
  // Stays unset while the viewer sends, so the replaced ReceiveFile below takes nothing out of the
  // queue.
  core::Signal release;
  // Lets the disk go on whatever the test's outcome.
  const std::shared_ptr<void> unblock(nullptr, [&](void*) { release.Set(); });
  Make([&](Config& c) {
    c.ReceiveFile = [&](const std::string&, const transfer::Header&,
                        transfer::Reader& r) -> core::Result<std::string> {
      (void)release.WaitFor(kWait);  // a disk that hangs
      std::uint8_t b[1];
      // By the time the disk is released the queue has overflowed, so this read is expected to
      // return the error that closed it, and the hub turns that into kTransferTooFast. A read that
      // succeeds leads to "unexpected" and a different sentence.
      if (core::Result<std::size_t> n = r.Read(b); !n) return core::Fail(n.error());
      return core::Fail(core::Error::New("unexpected"));
    };
  });
  // 65536 bytes over the limit, four chunks of 16384, so the queue must overflow while nothing is
  // read.
  const std::vector<std::uint8_t> content = RandomBytes(xfers::kQueueLimit + 65536);
  file_->Text(Put("s", "slow.bin", content));
  ASSERT_TRUE(file_->Wait("ready", "s"));
  core::Signal delivered;
  // Sends from a thread of its own, so a hub that blocks the sender shows up as a timed-out wait
  // instead of hanging the test body. It is declared after `content` and `delivered`, and its
  // destructor joins before those are destroyed.
  std::jthread viewer([&] {
    Chunks(content);
    delivered.Set();
  });
  ASSERT_TRUE(delivered.WaitFor(kWait));  // before the disk moved at all
  release.Set();
  const std::optional<Transfer> err = file_->Wait("err", "s");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Msg, texts::kTransferTooFast);
}

TEST_F(HubTest, ShutdownStopsTransfersSilentlyAndClosesTheGateForGood) {
  core::Signal picking;
  pick_ = [&](std::stop_token token) -> core::Result<std::string> {
    // Tells the test that the dialog is open. The wait that follows ends when the hub cancels the
    // token, or at the deadline if it does not.
    picking.Set();
    core::Signal never;
    (void)never.Wait(token, core::DeadlineAfter(kWait));
    return std::string();
  };
  Make();
  // No chunks follow, so this upload is still running when shutdown is called, alongside the open
  // dialog.
  file_->Text(Put("u", "u.bin", RandomBytes(10)));
  ASSERT_TRUE(file_->Wait("ready", "u"));
  file_->Text({.T = "get", .ID = "g"});
  ASSERT_TRUE(picking.WaitFor(kWait));
  hub_->shutdown();
  // Checked without waiting: the transfer line has to be empty as soon as shutdown returns.
  EXPECT_TRUE(hub_->status().empty());
  hub_->setGate(true, "", ++seq_);
  EXPECT_FALSE(hub_->gateOpen());
  // The two entries are true when the dialog opened and false when it was over, so this waits for
  // the cancelled pick to finish.
  ASSERT_TRUE(WaitFor([&] { return pick_state_.Get().size() == 2; }));
  // Neither the upload nor the download gets an "err": the stop is silent on the channel.
  EXPECT_THAT(file_->Types(), ::testing::ElementsAre("ready", "picking"));
  EXPECT_TRUE(Entries().empty());
}

TEST_F(HubTest, ASecondFileChannelIsRefusedAndTheFirstKeepsWorking) {
  Make();
  auto second = std::make_shared<FileChannel>();
  hub_->attach(second, false);
  EXPECT_TRUE(second->closed.load());
  // An empty handler shows that the hub did not attach itself to the refused channel.
  EXPECT_FALSE(second->on_message);
  EXPECT_TRUE(
      WaitFor([&] { return Has(log_->lines.Get(), "a second \"file\" channel was refused\n"); }));
  file_->Text(Put("1", "a.txt", {}));
  EXPECT_TRUE(file_->Wait("done", "1"));
}

// ---------------------------------------------------------------------------
// Files going from the PC.

TEST_F(HubTest, AChosenFileIsOfferedAndSentAfterTheViewerAccepts) {
  TempFolder home;
  // 49157 bytes, three times 16 KiB plus 5, so the file does not end on a 16 KiB boundary.
  const std::vector<std::uint8_t> content = RandomBytes(3 * 16384 + 5);
  const std::string path = home.Path("photo.jpg");
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(content.data()), std::ssize(content));
  pick_ = [&](std::stop_token) -> core::Result<std::string> { return path; };
  Make();
  file_->Text({.T = "get", .ID = "g"});
  const std::optional<Transfer> offer = file_->Wait("file", "g");
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->Name, "photo.jpg");
  EXPECT_EQ(offer->Size, std::ssize(content));
  EXPECT_EQ(offer->SHA256, Sha256Hex(content));
  EXPECT_EQ(hub_->status(), "Sending photo.jpg");
  EXPECT_THAT(picks_.Get(), ::testing::ElementsAre("Ann"));
  // The dialog's end has been reported before the offer goes out, so waiting for the viewer to
  // accept does not count as choosing.
  EXPECT_THAT(pick_state_.Get(), ::testing::ElementsAre(true, false));
  EXPECT_TRUE(file_->bytes.Get().empty());  // nothing before "accept"

  file_->Text({.T = "accept", .ID = "g"});
  // Compares the complete stream, so missing, repeated or reordered bytes keep the condition false
  // until the wait gives up.
  EXPECT_TRUE(file_->bytes.WaitUntil([&](const auto& b) { return b == content; }));
  ASSERT_TRUE(WaitFor([&] { return hub_->status().empty(); }));
  // No record follows the bytes; the size in the "file" offer tells the viewer where they end.
  EXPECT_THAT(file_->Types(), ::testing::ElementsAre("picking", "file"));
}

TEST_F(HubTest, ThePersonSayingNoHoldsOffTheNextRequestForAWhile) {
  Make([](Config& c) { c.getCooldown = 300ms; });
  // The fixture's default pick returns an empty path, which the hub treats as the person saying
  // no.
  file_->Text({.T = "get", .ID = "1"});
  const std::optional<Transfer> none = file_->Wait("err", "1");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Msg, texts::kNothingChosen);
  file_->Text({.T = "get", .ID = "2"});
  const std::optional<Transfer> no = file_->Wait("err", "2");
  ASSERT_TRUE(no);
  EXPECT_EQ(no->Msg, texts::kJustSaidNo);
  // Counted from after the refusal of "2", so at least 350 ms have passed since the earlier no,
  // more than the 300 ms cooldown.
  std::this_thread::sleep_for(350ms);
  file_->Text({.T = "get", .ID = "3"});
  EXPECT_TRUE(file_->Wait("picking", "3"));
}

// One way for a "get" to end. `pick` stands in for the dialog, and `then` acts while the request
// is under way; it is empty where the pick's result or the missing "accept" ends the download.
struct GetCase {
  const char* name;
  // Given a file that exists.
  std::function<core::Result<std::string>(std::stop_token, const std::string& sample)> pick;
  std::function<void(HubTest&, FileChannel&)> then;
  std::string msg;  // the "err" for get "g"; empty: none
};

void PrintTo(const GetCase& g, std::ostream* os) {
  *os << g.name;
}

class GetTest : public HubTest, public ::testing::WithParamInterface<GetCase> {};

TEST_P(GetTest, EndsAsItShould) {
  TempFolder home;
  const std::string sample = home.Path("sample.txt");
  std::ofstream(sample) << "sample";
  pick_ = [&](std::stop_token token) { return GetParam().pick(token, sample); };
  // Lets NeverAccepted run out quickly: the file is offered, no "accept" comes, and the hub gives
  // up after 100 ms.
  Make([](Config& c) { c.offerWait = 100ms; });
  file_->Text({.T = "get", .ID = "g"});
  ASSERT_TRUE(file_->Wait("picking", "g"));
  if (GetParam().then) GetParam().then(*this, *file_);
  ASSERT_TRUE(WaitFor([&] { return !hub_->busyForTest(); }));
  // However the request ends, the picking state is raised once and lowered once, so it can't stay
  // on after a failure or a cancel.
  EXPECT_THAT(pick_state_.Get(), ::testing::ElementsAre(true, false));
  // The download ends before its "err" goes.
  if (!GetParam().msg.empty()) {
    ASSERT_TRUE(file_->Wait("err", "g"));
  }
  std::vector<std::string> errs;
  for (const Transfer& r : file_->records.Get()) {
    // Replies to other ids are left out: SecondRequestWhilePicking also receives an "err" for
    // "g2", which that case checks itself.
    if (r.T == "err" && r.ID == "g") errs.push_back(r.Msg);
  }
  if (GetParam().msg.empty()) {
    EXPECT_TRUE(errs.empty()) << ::testing::PrintToString(errs);
  } else {
    EXPECT_THAT(errs, ::testing::ElementsAre(GetParam().msg));
  }
}

core::Result<std::string> WaitForCancel(std::stop_token token, const std::string&) {
  // Nobody sets this signal, so the wait ends by cancellation or at the deadline. The empty path
  // returned afterwards must not be reported as "nothing chosen", since the transfer has already
  // been stopped for another reason.
  core::Signal never;
  (void)never.Wait(token, core::DeadlineAfter(kWait));
  return std::string();
}

INSTANTIATE_TEST_SUITE_P(Cases, GetTest,
                         ::testing::Values(
                             GetCase{"DialogFailed",
                                     [](std::stop_token,
                                        const std::string&) -> core::Result<std::string> {
                                       // The viewer gets the fixed sentence kDialogFailed; this
                                       // error's own text does not appear in it.
                                       return core::Fail(core::Error::New("no display"));
                                     },
                                     {},
                                     texts::kDialogFailed},
                             GetCase{"NotAFile",
                                     [](std::stop_token,
                                        const std::string& sample) -> core::Result<std::string> {
                                       // A folder can be picked but not sent, and the failure ends
                                       // in the general sentence.
                                       return fs::path(sample).parent_path().string();  // a folder
                                     },
                                     {},
                                     "The transfer failed."},
                             GetCase{"NeverAccepted",
                                     [](std::stop_token, const std::string& sample)
                                         -> core::Result<std::string> { return sample; },
                                     {},
                                     texts::kNotAccepted},
                             GetCase{"SecondRequestWhilePicking", WaitForCancel,
                                     [](HubTest&, FileChannel& f) {
                                       f.Text({.T = "get", .ID = "g2"});
                                       // The refusal of "g2" must leave "g" running, so "g" needs
                                       // an abort of its own to finish the case.
                                       const std::optional<Transfer> busy = f.Wait("err", "g2");
                                       EXPECT_TRUE(busy && busy->Msg == texts::kDownloadBusy);
                                       f.Text({.T = "abort", .ID = "g"});
                                     },
                                     ""},
                             GetCase{"AbortedWhilePicking", WaitForCancel,
                                     [](HubTest&, FileChannel& f) {
                                       f.Text({.T = "abort", .ID = "g"});
                                     },
                                     ""},
                             GetCase{"PromptWhilePicking", WaitForCancel,
                                     [](HubTest& hub, FileChannel&) {
                                       // The closing gate cancels the open dialog through its
                                       // token, and the reason passed here is what the viewer is
                                       // told.
                                       hub.hub_->setGate(false, texts::kPromptStopsTransfer,
                                                         ++hub.seq_);
                                     },
                                     texts::kPromptStopsTransfer},
                             GetCase{"MediaSessionEnded", WaitForCancel,
                                     [](HubTest& hub, FileChannel&) { hub.stop_.request_stop(); },
                                     ""}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(HubTest, GetRefusals) {
  // Without a PickFile the hub refuses a "get" even though the gate is open.
  Make([](Config& c) { c.PickFile = nullptr; });
  file_->Text({.T = "get", .ID = "1"});
  hub_->setGate(false, "", ++seq_);
  file_->Text({.T = "get", .ID = "2"});
  ASSERT_TRUE(file_->Wait("err", "2"));
  // The full list shows the order of the two refusals and that no "picking" went out for either.
  EXPECT_THAT(file_->Types(),
              ::testing::ElementsAre(std::string("err ") + texts::kCannotSend,
                                     std::string("err ") + texts::kTransferNotReady));
}

TEST_F(HubTest, TheTransferLineNamesBothDirections) {
  core::Signal picked;
  TempFolder home;
  const std::string path = home.Path("out.txt");
  std::ofstream(path) << "hello";
  pick_ = [&](std::stop_token) -> core::Result<std::string> { return path; };
  Make();
  // Neither transfer can finish: the upload gets no chunks, and the download waits for an "accept"
  // that is not sent. Both are therefore running when the line is read.
  file_->Text(Put("u", "in.txt", RandomBytes(10)));
  ASSERT_TRUE(file_->Wait("ready", "u"));
  EXPECT_EQ(hub_->status(), "Receiving in.txt");
  file_->Text({.T = "get", .ID = "g"});
  ASSERT_TRUE(file_->Wait("file", "g"));
  // Sending comes first although the upload started earlier, so the order is fixed and does not
  // follow the start times.
  EXPECT_EQ(hub_->status(), "Sending out.txt and Receiving in.txt");
  file_->Text({.T = "abort", .ID = "u"});
  file_->Text({.T = "abort", .ID = "g"});
  EXPECT_TRUE(WaitFor([&] { return hub_->status().empty(); }));
}

// ---------------------------------------------------------------------------
// Clipboard text.

// The PC's clipboard: the person copies with Copy, the agent sets and reads.
class FakeClipboard final : public transfer::Clipboard {
 public:
  core::Result<std::string> GetText() override {
    std::lock_guard lock(mu_);
    if (get_error) return core::Fail(*get_error);
    // Returns the text unchanged unless WindowsLineEnds was called.
    if (!crlf_as_lf_) return text_;
    std::string out;
    for (std::size_t i = 0; i < text_.size(); ++i) {
      // Skips a '\r' only when '\n' follows: "a\r\nb" becomes "a\nb", while a lone '\r', also one
      // at the very end, stays.
      if (text_[i] != '\r' || i + 1 == text_.size() || text_[i + 1] != '\n') out += text_[i];
    }
    return out;
  }
  // Gives CR LF back as LF, as the Windows clipboard does.
  void WindowsLineEnds() {
    std::lock_guard lock(mu_);
    crlf_as_lf_ = true;
  }
  void CopyAfterNextSet(std::string text) {
    std::lock_guard lock(mu_);
    copy_after_set_ = std::move(text);
  }
  core::Status SetText(const std::string& text) override {
    std::lock_guard lock(mu_);
    // A failing set changes neither the text nor the sequence number and is not recorded in
    // `sets`.
    if (set_error) return core::Fail(*set_error);
    text_ = text;
    ++seq_;
    sets.push_back(text);
    if (copy_after_set_) {
      // Another program copies before SetText has even returned.
      text_ = *std::exchange(copy_after_set_, std::nullopt);
      // The number rises twice within one call, for example from 7 to 9. A hub that simply took
      // the number after SetText as its own would miss the other program's copy.
      ++seq_;
    }
    return {};
  }
  std::uint32_t Seq() override {
    std::lock_guard lock(mu_);
    return seq_;
  }
  // Raises the sequence number like SetText does but leaves `sets` alone, so Sets() lists just
  // what the agent put there.
  void Copy(const std::string& text) {
    std::lock_guard lock(mu_);
    text_ = text;
    ++seq_;
  }
  std::vector<std::string> Sets() {
    std::lock_guard lock(mu_);
    return sets;
  }
  // Makes reading or setting fail with err from now on (none: succeed).
  void FailGet(std::optional<core::Error> err) {
    std::lock_guard lock(mu_);
    get_error = std::move(err);
  }
  void FailSet(std::optional<core::Error> err) {
    std::lock_guard lock(mu_);
    set_error = std::move(err);
  }

 private:
  std::mutex mu_;
  std::string text_;
  std::uint32_t seq_ = 7;
  std::vector<std::string> sets;
  std::optional<core::Error> get_error, set_error;
  bool crlf_as_lf_ = false;
  std::optional<std::string> copy_after_set_;
};

class ClipTest : public HubTest {
 public:
  void MakeClip(const std::function<void(Config&)>& change = {}) {
    Make([&](Config& c) {
      c.Clipboard = clipboard_;
      // At this rate the 60 ms that Polls sleeps span about a dozen intervals, enough for an
      // unwanted text to show up.
      c.clipPoll = 5ms;
      if (change) change(c);
    });
    // true marks this as the clipboard channel. It is attached before polling starts, so a copy
    // that is noticed has somewhere to go.
    hub_->attach(clip_, true);
    hub_->startClipboard();
  }
  void SendText(std::string_view text, std::int64_t size) {
    // The size is announced separately from the text, so a case can announce more, less or a
    // negative amount. An empty text sends this record and no binary piece.
    clip_->Text({.T = "text", .Size = size});
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    for (std::size_t at = 0; at < text.size(); at += 16384) {
      clip_->Binary(std::span(p + at, std::min<std::size_t>(16384, text.size() - at)));
    }
  }
  // What the viewer received: texts, and errors as "err MSG".
  std::vector<std::string> Received() {
    std::vector<std::string> out;
    // The bytes are copied before the records are read, so a text may be announced whose bytes are
    // not in this copy; the size check below leaves it out.
    const std::vector<std::uint8_t> bytes = clip_->bytes.Get();
    std::ptrdiff_t at = 0;
    for (const Transfer& r : clip_->records.Get()) {
      if (r.T == "err") {
        out.push_back("err " + r.Msg);
      } else if (r.T == "text" && at + r.Size <= std::ssize(bytes)) {
        // Texts are cut from one running stream by their announced sizes: a text of 10 bytes and
        // one of 20000 occupy [0, 10) and [10, 20010). An "err" uses no bytes.
        out.emplace_back(bytes.begin() + at, bytes.begin() + at + r.Size);
        at += r.Size;
      }
    }
    return out;
  }
  // Lets a few polls pass.
  void Polls() { std::this_thread::sleep_for(60ms); }

  std::shared_ptr<FakeClipboard> clipboard_ = std::make_shared<FakeClipboard>();
  std::shared_ptr<FileChannel> clip_ = std::make_shared<FileChannel>("clipboard");
};

// One text sent by the viewer. The default size is -2 because -1 is itself used as an announced
// size by the NegativeSize case.
struct ClipCase {
  const char* name;
  std::string text;
  std::int64_t size = -2;  // -2: the text's own size
  std::string err;         // empty: the text is put on the PC's clipboard
};

void PrintTo(const ClipCase& c, std::ostream* os) {
  *os << c.name;
}

class ClipFromViewerTest : public ClipTest, public ::testing::WithParamInterface<ClipCase> {};

TEST_P(ClipFromViewerTest, IsPutOnThePCOrRefused) {
  MakeClip();
  const ClipCase& c = GetParam();
  SendText(c.text, c.size == -2 ? std::ssize(c.text) : c.size);
  if (c.err.empty()) {
    // Waits for any set at all, since the set happens some time after the last piece was
    // delivered.
    ASSERT_TRUE(WaitFor([&] { return !clipboard_->Sets().empty(); }));
    EXPECT_EQ(clipboard_->Sets().back(), c.text);
    Polls();
    EXPECT_TRUE(Received().empty()) << ::testing::PrintToString(Received());  // never echoed
  } else {
    ASSERT_TRUE(clip_->Wait("err"));
    EXPECT_THAT(Received(), ::testing::ElementsAre("err " + c.err));
    // A refused text must not reach the clipboard, not even in part.
    EXPECT_TRUE(clipboard_->Sets().empty());
  }
}

// OneByteOver and NegativeSize send no content, so the announced size alone gets them refused;
// 1048577 is 1 MiB plus one byte. In InvalidUTF8 the byte C3 opens a two-byte character and 28
// can't continue it. LongerThanAnnounced delivers 6 bytes after announcing 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClipFromViewerTest,
    ::testing::Values(
        ClipCase{"Plain", "hello\nworld"},
        ClipCase{"NonASCII",
                 "\xF0\x9F\x98\x80 \xE4\xB8\xAD\xE6\x96\x87 \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"},
        ClipCase{"Empty", ""},
        ClipCase{"ExactlyTheLimit", std::string(transfer::kClipboardLimit, 'a')},
        ClipCase{"OneByteOver", "", std::int64_t{1048577},
                 "The text is 1.0 MiB, over the 1 MiB limit, so it was not sent."},
        ClipCase{"NegativeSize", "", -1,
                 "The text is 1024.0 MiB, over the 1 MiB limit, so it was not sent."},
        ClipCase{"InvalidUTF8", "bad \xC3\x28", -2,
                 "The text could not be used: the text is not valid UTF-8."},
        ClipCase{"LongerThanAnnounced", "abcdef", 3, texts::kClipTooLong}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(ClipTest, RefusedWhileTheGateIsClosedOrWithoutAClipboard) {
  MakeClip();
  hub_->setGate(false, "", ++seq_);
  SendText("x", 1);
  ASSERT_TRUE(clip_->Wait("err"));

  auto other = std::make_shared<FileChannel>("clipboard");
  // An empty TestBody makes the fixture a concrete type that can be created inside a test. Its hub
  // is built by the plain Make, so it has no clipboard. It is destroyed before the outer fixture,
  // which puts the log sinks back in reverse order.
  struct PlainHub : HubTest {
    void TestBody() override {}
  } plain;
  plain.Make();
  plain.hub_->attach(other, true);
  other->Text({.T = "text", .Size = 1});
  ASSERT_TRUE(other->Wait("err"));
  EXPECT_EQ(other->records.Get().at(0).Msg, texts::kNoClipboard);
  // The outer channel holds just its own refusal, for the text sent while the gate was closed.
  EXPECT_THAT(Received(), ::testing::ElementsAre(std::string("err ") + texts::kTransferNotReady));
}

TEST_F(ClipTest, TextCopiedOnThePCReachesTheViewerOnlyWhileTheGateIsOpen) {
  clipboard_->Copy("before the session");
  MakeClip();
  // Gives polling time to see the text copied before the session; it must not be sent, as the size
  // of 1 below confirms.
  Polls();
  clipboard_->Copy("copied \xE2\x9C\x93");
  ASSERT_TRUE(WaitFor([&] { return Received().size() == 1; }));

  hub_->setGate(false, texts::kPromptStopsTransfer, ++seq_);
  clipboard_->Copy("while a prompt is open");
  // Polls pass both while the gate is closed and after it opens, so a text held back for later
  // would appear here and spoil the count of 2.
  Polls();
  hub_->setGate(true, "", ++seq_);
  Polls();
  clipboard_->Copy(std::string(20000, 'z'));  // more than one piece
  ASSERT_TRUE(WaitFor([&] { return Received().size() == 2; }));
  EXPECT_THAT(Received(), ::testing::ElementsAre("copied \xE2\x9C\x93", std::string(20000, 'z')));
}

// The viewer's text comes back from the clipboard with other line ends and
// is not sent back; a copy by another program right after it is not lost.
TEST_F(ClipTest, TheViewersTextIsNotSentBackButACopyRightAfterItIs) {
  clipboard_->WindowsLineEnds();
  MakeClip();
  // 9 bytes: "one" with CR LF is 5 and "two" with LF is 4. The clipboard gives back the 8 bytes
  // "one\ntwo\n", so an exact comparison with what was sent would take it for a new copy.
  SendText("one\r\ntwo\n", 9);
  ASSERT_TRUE(WaitFor([&] { return clipboard_->Sets().size() == 1; }));
  Polls();
  EXPECT_TRUE(Received().empty()) << ::testing::PrintToString(Received());

  // The copy lands inside the hub's own SetText. Receiving it, and not "second", shows that the
  // hub tells the two apart.
  clipboard_->CopyAfterNextSet("copied at once");
  SendText("second", 6);
  ASSERT_TRUE(WaitFor([&] { return Received().size() == 1; }));
  EXPECT_THAT(Received(), ::testing::ElementsAre("copied at once"));
}

TEST_F(ClipTest, ClipboardFailuresReachTheTechnician) {
  clipboard_->FailSet(core::Error::New("held open by another program"));
  MakeClip();
  SendText("x", 1);
  ASSERT_TRUE(clip_->Wait("err"));
  // The viewer receives a general sentence, and the cause goes to the log.
  EXPECT_TRUE(WaitFor([&] {
    return Has(log_->lines.Get(), "setting the clipboard: held open by another program\n");
  }));

  // A read that fails is tried again; one over the limit is reported once.
  clipboard_->FailGet(core::Error::New("owner does not answer"));
  clipboard_->Copy("unread");
  // Several reads fail in this time, and none of them is reported to the viewer.
  Polls();
  // Nothing is copied again here, so the second message can come only from another attempt at
  // reading the same copy.
  clipboard_->FailGet(transfer::LimitError(transfer::kClipboardCutSize));
  ASSERT_TRUE(WaitFor([&] { return Received().size() == 2; }));
  // Further polls meet the same error, yet the list below still has two entries.
  Polls();
  EXPECT_THAT(Received(),
              ::testing::ElementsAre(std::string("err ") + texts::kClipNotSet,
                                     "err Text copied on the PC: The text is 1.0 MiB, over the "
                                     "1 MiB limit, so it was not sent."));
}

// The hub inside a live media session: the "file" channel reaches it, a
// prompt on the PC stops what runs, the indicator shows the transfer line
// and the technician's input waits while the person chooses a file.
class LiveTransfersTest : public OfferTest {
 protected:
  void SetUp() override {
    Config cfg;
    cfg.Downloads = [this]() -> core::Result<std::string> { return folder_.Path(); };
    // Signals that the dialog is open and then blocks until cancelled, so a test can look at the
    // session while a choice is pending.
    cfg.PickFile = [this](std::stop_token token, const std::string&) {
      picking_.Set();
      return WaitForCancel(token, "");
    };
    live_ = GoLive(std::move(cfg));
    ASSERT_TRUE(live_.media);
    // Plays the viewer opening its channel: the media session receives it and passes it to the
    // hub. The installed message handler checked next proves that it arrived.
    live_.peer->on_channel(file_);
    ASSERT_TRUE(file_->on_message);
  }

  TempFolder folder_;
  Live live_;
  std::shared_ptr<FileChannel> file_ = std::make_shared<FileChannel>();
  core::Signal picking_;
};

TEST_F(LiveTransfersTest, APromptStopsTheTransfersAndTheLineFollowsThem) {
  const std::vector<std::uint8_t> content = RandomBytes(30000);
  file_->Text({.T = "put",
               .ID = "u",
               .Name = "a.txt",
               .Size = std::ssize(content),
               .SHA256 = Sha256Hex(content)});
  ASSERT_TRUE(file_->Wait("ready", "u"));
  EXPECT_TRUE(WaitCall("transfer Receiving a.txt"));
  // 10000 of the 30000 announced bytes, so the upload is unfinished when the prompt opens.
  file_->Binary(std::span(content).first(10000));

  live_.media->setHold(true);  // a consent prompt opened on the PC
  const std::optional<Transfer> err = file_->Wait("err", "u");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Msg, texts::kPromptStopsTransfer);
  // An empty name after "transfer " means that the indicator's line was cleared.
  EXPECT_TRUE(WaitCall("transfer "));
  EXPECT_TRUE(fs::is_empty(folder_.Path()));
  // A request made during the hold is refused as not ready, without the reason that stopped the
  // running upload.
  file_->Text({.T = "get", .ID = "g1"});
  const std::optional<Transfer> refused = file_->Wait("err", "g1");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Msg, texts::kTransferNotReady);

  live_.media->setHold(false);
  // Input must be open again before the next request; otherwise the check during picking could
  // pass because of the old hold.
  EXPECT_TRUE(live_.media->InputOpenForTest());
  file_->Text({.T = "get", .ID = "g2"});
  ASSERT_TRUE(picking_.WaitFor(kWait));
  EXPECT_FALSE(live_.media->InputOpenForTest());  // held while the person chooses
  file_->Text({.T = "abort", .ID = "g2"});
  // Waits, because the cancelled dialog may take a moment to return before input is released.
  EXPECT_TRUE(WaitFor([&] { return live_.media->InputOpenForTest(); }));
}

TEST(ChunkQueueTest, BoundedAndClosedFromEitherEnd) {
  // The capacity counts bytes: 6 fit, and 6 more would make 12, so the second push is refused as a
  // whole.
  chunkQueue q(10);
  const std::uint8_t six[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(q.push(six), chunkQueue::Push::kOK);
  EXPECT_EQ(q.push(six), chunkQueue::Push::kFull);
  std::uint8_t buf[4];
  // Reading 4 leaves 2 in the queue, so the next push brings it to 8 and fits. The fallback 99
  // can't equal 4, so a failed read fails the test.
  ASSERT_EQ(q.Read(buf).value_or(99), 4u);
  EXPECT_EQ(q.push(six), chunkQueue::Push::kOK);
  // Closing without an error refuses new chunks but lets the reader take what is queued; after
  // that Read returns 0, which ends the loop below.
  q.closeWrite(std::nullopt);
  EXPECT_EQ(q.push(six), chunkQueue::Push::kClosed);
  std::vector<std::uint8_t> rest;
  for (;;) {
    core::Result<std::size_t> n = q.Read(buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    rest.insert(rest.end(), buf, buf + *n);
  }
  // The rest of the first push, then the complete third one. The refused second push left nothing
  // behind.
  EXPECT_THAT(rest, ::testing::ElementsAre(5, 6, 1, 2, 3, 4, 5, 6));

  chunkQueue stopped(10);
  EXPECT_EQ(stopped.push(six), chunkQueue::Push::kOK);
  stopped.closeWrite(ErrTransferStopped);  // queued bytes are dropped
  // The 6 queued bytes would satisfy this read, but the error passed to closeWrite is returned in
  // their place.
  core::Result<std::size_t> n = stopped.Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(core::Is(n.error(), ErrTransferStopped));
}

}  // namespace
}  // namespace ovrix::session
