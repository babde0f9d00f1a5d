/*
 * Reads the keyframe file whole and cuts Annex B bytes into NAL units; the functions share no
 * state, so the output of one can be passed to the other.
 */
#include "h264_sample.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

namespace ovrix::rtc::testing {

std::optional<std::vector<std::uint8_t>> ReadKeyframe() {
  std::ifstream in(std::string(OVRIX_RTC_TESTDATA) + "/keyframe_64x64.h264", std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  if (in.bad() || bytes.empty()) return std::nullopt;
  return bytes;
}

// Bytes before the first start code are dropped, and the last unit runs to the end. For 00 00 00
// 01 67 00 00 01 68, the result is {67} and {68}.
std::vector<std::vector<std::uint8_t>> SplitNals(std::span<const std::uint8_t> stream) {
  constexpr std::size_t kNone = SIZE_MAX;
  std::vector<std::vector<std::uint8_t>> nals;
  std::size_t start = kNone;
  std::size_t index = 0;
  const auto close_at = [&](std::size_t end) {
    // Two start codes in a row leave nothing between them, so no empty unit is stored.
    if (start != kNone && end > start) {
      nals.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(start),
                        stream.begin() + static_cast<std::ptrdiff_t>(end));
    }
  };
  while (index + 3 <= stream.size()) {
    if (stream[index] == 0 && stream[index + 1] == 0 && stream[index + 2] == 1) {
      std::size_t end = index;
      if (end > 0 && stream[end - 1] == 0) --end;  // four-byte start code
      close_at(end);
      index += 3;
      start = index;
      continue;
    }
    ++index;
  }
  close_at(stream.size());
  return nals;
}

}  // namespace ovrix::rtc::testing
