// Fixtures of the transfer tests: a fresh folder per test, files read and
// written by UTF-8 name, and readers, writers and a link that the tests steer.
#ifndef OVRIX_TESTS_TRANSFER_TESTING_H_
#define OVRIX_TESTS_TRANSFER_TESTING_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/error.h"
#include "core/writer.h"
#include "transfer/files.h"

namespace ovrix::transfer::test {

// A UTF-8 path as the standard library's path, on every platform.
inline std::filesystem::path U8Path(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string Utf8(const std::filesystem::path& path) {
  const std::u8string s = path.u8string();
  return std::string(s.begin(), s.end());
}

class TempFolder {
 public:
  TempFolder() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("transfer-") + info->test_suite_name() + "-" + info->name() +
                       "-" + std::to_string(std::random_device{}());
    std::ranges::replace(name, '/', '_');
    path_ = std::filesystem::path(::testing::TempDir()) / name;
    std::filesystem::create_directories(path_);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

  [[nodiscard]] std::string Path() const { return Utf8(path_); }
  [[nodiscard]] std::string Path(std::string_view name) const { return Utf8(path_ / U8Path(name)); }

  // The names in the folder.
  [[nodiscard]] std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
      names.insert(Utf8(entry.path().filename()));
    }
    return names;
  }

 private:
  std::filesystem::path path_;
};

// The whole file; empty if it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(U8Path(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream out(U8Path(path), std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  ASSERT_TRUE(out.good()) << path;
}

// Reads content in pieces of at most `piece` bytes, then fails with `fail`
// if set, else reports the end.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string content, std::size_t piece = SIZE_MAX)
      : content_(std::move(content)), piece_(piece) {}
  void FailAtEnd(core::Error err) { fail_ = std::move(err); }

  core::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    const std::size_t n = std::min({buf.size(), piece_, content_.size() - pos_});
    if (n == 0 && fail_) return core::Fail(*fail_);
    std::copy_n(content_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  [[nodiscard]] std::size_t Consumed() const { return pos_; }

 private:
  std::string content_;
  std::size_t piece_;
  std::size_t pos_ = 0;
  std::optional<core::Error> fail_;
};

class StringWriter final : public core::Writer {
 public:
  core::Result<std::size_t> Write(std::string_view data) override {
    out.append(data);
    return data.size();
  }
  std::string out;
};

// A data channel whose queue the test steers: each Send adds its bytes to
// the queue, each BufferedAmount query first lets `drain` bytes go.
class RecordingLink final : public Link {
 public:
  std::uint64_t BufferedAmount() const override {
    ++queries;
    if (on_query) on_query(queries);
    queued -= std::min(queued, drain);
    if (queued > kQueued) ++answers_over_limit;
    return queued;
  }
  core::Status Send(std::span<const std::uint8_t> data) override {
    if (queued > kQueued) ++sends_over_limit;
    sends.push_back(data.size());
    bytes.append(reinterpret_cast<const char*>(data.data()), data.size());
    queued += data.size();
    return {};
  }
  core::Status SendText(std::string_view text) override {
    texts.emplace_back(text);
    return {};
  }

  mutable std::uint64_t queued = 0;
  std::uint64_t drain = 0;
  std::function<void(int)> on_query;  // called with the query's number, from 1
  mutable int queries = 0;
  mutable int answers_over_limit = 0;
  int sends_over_limit = 0;
  std::vector<std::size_t> sends;
  std::string bytes;
  std::vector<std::string> texts;
};

// Known SHA-256 digests (FIPS 180-2 examples and the empty input).
inline constexpr std::string_view kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
inline constexpr std::string_view kAbcSha256 =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// One million times "a".
inline constexpr std::string_view kMillionASha256 =
    "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

}  // namespace ovrix::transfer::test

#endif  // OVRIX_TESTS_TRANSFER_TESTING_H_
