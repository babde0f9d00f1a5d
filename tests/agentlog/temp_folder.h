// A fresh folder under the test's temporary directory, removed with its
// contents when the test ends, and small helpers to read and write files.
#ifndef OVRIX_TESTS_AGENTLOG_TEMP_FOLDER_H_
#define OVRIX_TESTS_AGENTLOG_TEMP_FOLDER_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

namespace ovrix::agentlog::test {

// Owns its folder, so it cannot be copied: the first copy to go would delete the folder under the
// other. Create it inside a running test, since current_test_info() is null elsewhere.
class TempFolder {
 public:
  TempFolder() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("agentlog-") + info->test_suite_name() + "-" + info->name() +
                       "-" + std::to_string(std::random_device{}());
    // Parameterised tests have a slash in their names, as in "Cases/RedactTest". Left in, it would
    // make nested folders, and the destructor would remove only the innermost.
    std::replace(name.begin(), name.end(), '/', '_');
    path_ = std::filesystem::path(::testing::TempDir()) / name;
    std::filesystem::create_directories(path_);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    // With an error code remove_all reports a failed removal without throwing, which in a
    // destructor would end the program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

  [[nodiscard]] std::string Path() const { return path_.string(); }
  // Only builds the path: folders inside name are not created.
  [[nodiscard]] std::string Path(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The whole file; empty if it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return {};
  std::string content(static_cast<std::size_t>(size), '\0');
  std::ifstream in(path, std::ios::binary);
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  // Cuts the text to the bytes really read, which is none if the open failed.
  content.resize(static_cast<std::size_t>(in.gcount()));
  return content;
}

// Returns void because ASSERT_TRUE needs it; a failure leaves only this helper, and the calling
// test goes on.
inline void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  ASSERT_TRUE(out.good()) << path;
}

inline bool Exists(const std::string& path) {
  return std::filesystem::exists(path);
}

}  // namespace ovrix::agentlog::test

#endif  // OVRIX_TESTS_AGENTLOG_TEMP_FOLDER_H_
