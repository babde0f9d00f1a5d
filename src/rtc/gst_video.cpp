/*
 * Feeds encoded video into an appsrc that can be attached and detached while a writer runs.
 * WriteSample, Attach and Detach take the same mutex, so the element cannot be swapped in the
 * middle of a write.
 */
#include "rtc/gst_video.h"

#include <gst/app/gstappsrc.h>

#include <algorithm>

namespace ovrix::rtc::gst {

void GstVideoTrack::Attach(GstElement* appsrc) {
  std::lock_guard lock(mu_);
  appsrc_.reset(GST_ELEMENT(gst_object_ref(appsrc)));
  last_pts_ = GST_CLOCK_TIME_NONE;
}

void GstVideoTrack::Detach() {
  // Declared before the lock, so it is destroyed after the unlock and the reference is dropped
  // outside mu_.
  GstPtr<GstElement> old;
  std::lock_guard lock(mu_);
  old = std::move(appsrc_);
}

core::Status GstVideoTrack::WriteSample(std::span<const std::uint8_t> access_unit,
                                        std::chrono::nanoseconds duration) {
  if (access_unit.empty()) return core::Fail(core::Errorf("rtc: write sample: empty access unit"));
  std::lock_guard lock(mu_);
  if (!appsrc_) return core::Fail(core::Errorf("rtc: write sample: {}", ErrTrackNotAdded));
  auto* appsrc = GST_APP_SRC(appsrc_.get());
  // Checked before the push, so the last accepted unit may carry the queue past the limit.
  if (gst_app_src_get_current_level_bytes(appsrc) > kMaxQueuedBytes) {
    return core::Fail(
        core::Errorf("rtc: write sample: over {} bytes wait to be sent", kMaxQueuedBytes));
  }
  GstClockTime pts = gst_element_get_current_running_time(appsrc_.get());
  if (!GST_CLOCK_TIME_IS_VALID(pts)) pts = 0;
  // Keeps timestamps strictly rising: if the last was 500 and the clock still reads 500, this
  // sample gets 501.
  if (GST_CLOCK_TIME_IS_VALID(last_pts_) && pts <= last_pts_) pts = last_pts_ + 1;
  last_pts_ = pts;

  GstBuffer* buffer = gst_buffer_new_memdup(access_unit.data(), access_unit.size());
  GST_BUFFER_PTS(buffer) = pts;
  GST_BUFFER_DTS(buffer) = pts;
  GST_BUFFER_DURATION(buffer) =
      static_cast<GstClockTime>(std::max<std::int64_t>(duration.count(), 0));
  const GstFlowReturn flow = gst_app_src_push_buffer(appsrc, buffer);  // takes the buffer
  if (flow != GST_FLOW_OK) {
    return core::Fail(core::Errorf("rtc: write sample: {}", gst_flow_get_name(flow)));
  }
  return {};
}

}  // namespace ovrix::rtc::gst
