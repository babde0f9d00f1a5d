#include "h264_sample.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <cstdint>
#include <memory>

namespace ovrix::rtc::testing {

std::optional<std::vector<std::uint8_t>> MakeKeyframe() {
  gst_init(nullptr, nullptr);
  GError* error = nullptr;
  GstElement* raw = gst_parse_launch(
      "videotestsrc num-buffers=1 ! video/x-raw,format=I420,width=64,height=64,framerate=30/1 "
      "! openh264enc ! h264parse "
      "! video/x-h264,stream-format=byte-stream,alignment=au ! appsink name=out sync=false",
      &error);
  if (error != nullptr) {
    g_error_free(error);
    if (raw != nullptr) gst_object_unref(raw);
    return std::nullopt;
  }
  const std::unique_ptr<GstElement, void (*)(gpointer)> pipeline(raw, &gst_object_unref);
  const std::unique_ptr<GstElement, void (*)(gpointer)> sink(
      gst_bin_get_by_name(GST_BIN(pipeline.get()), "out"), &gst_object_unref);
  gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink.get()), 10 * GST_SECOND);
  std::optional<std::vector<std::uint8_t>> out;
  if (sample != nullptr) {
    GstMapInfo map;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      out.emplace(map.data, map.data + map.size);
      gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  return out;
}

std::vector<std::vector<std::uint8_t>> SplitNals(std::span<const std::uint8_t> stream) {
  constexpr std::size_t kNone = SIZE_MAX;
  std::vector<std::vector<std::uint8_t>> nals;
  std::size_t start = kNone;
  std::size_t index = 0;
  const auto close_at = [&](std::size_t end) {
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
