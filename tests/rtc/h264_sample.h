// A real H.264 keyframe for the tests, made at test time by GStreamer's
// openh264enc (Debian's gstreamer1.0-plugins-bad), and a splitter of Annex B
// byte streams into NAL units.
#ifndef OVRIX_TESTS_RTC_H264_SAMPLE_H_
#define OVRIX_TESTS_RTC_H264_SAMPLE_H_

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ovrix::rtc::testing {

// One access unit holding SPS, PPS and an IDR slice of a 64x64 picture;
// nullopt when no H.264 encoder element is installed.
std::optional<std::vector<std::uint8_t>> MakeKeyframe();

// The NAL units of an Annex B stream, without their start codes.
std::vector<std::vector<std::uint8_t>> SplitNals(std::span<const std::uint8_t> stream);

}  // namespace ovrix::rtc::testing

#endif  // OVRIX_TESTS_RTC_H264_SAMPLE_H_
