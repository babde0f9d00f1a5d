// A real H.264 keyframe for the tests (testdata/keyframe_64x64.h264), and a
// splitter of Annex B byte streams into NAL units.
#ifndef OVRIX_TESTS_RTC_H264_SAMPLE_H_
#define OVRIX_TESTS_RTC_H264_SAMPLE_H_

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ovrix::rtc::testing {

// One access unit holding an access unit delimiter, SPS, PPS and an IDR slice
// of a 64x64 picture; nullopt when the file cannot be read.
std::optional<std::vector<std::uint8_t>> ReadKeyframe();

// The NAL units of an Annex B stream, without their start codes.
std::vector<std::vector<std::uint8_t>> SplitNals(std::span<const std::uint8_t> stream);

}  // namespace ovrix::rtc::testing

#endif  // OVRIX_TESTS_RTC_H264_SAMPLE_H_
