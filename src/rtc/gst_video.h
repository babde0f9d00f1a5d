// The video track on an appsrc: whole Annex B access units, stamped with the
// pipeline's running time and the duration the caller gives, then packetised
// by rtph264pay.
//
// Threads: WriteSample may be called from any one thread at a time (the
// streaming loop); Attach and Detach come from the peer connection. The track
// holds a reference to its appsrc while attached.
#ifndef OVRIX_RTC_GST_VIDEO_H_
#define OVRIX_RTC_GST_VIDEO_H_

#include <gst/gst.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>

#include "rtc/gst_glib.h"
#include "rtc/rtc.h"

namespace ovrix::rtc::gst {

// The track is not (or no longer) part of a connection: the caller should
// stop writing until AddVideoTrack succeeds.
inline const core::Error& ErrTrackNotAdded = core::Sentinel("rtc: video track not added");

class GstVideoTrack final : public VideoTrack {
 public:
  // More than this many bytes waiting in the appsrc refuses new samples.
  static constexpr std::uint64_t kMaxQueuedBytes = 16 * 1024 * 1024;

  GstVideoTrack() = default;

  // VideoTrack interface.
  [[nodiscard]] core::Status WriteSample(std::span<const std::uint8_t> access_unit,
                                         std::chrono::nanoseconds duration) override;

  void Attach(GstElement* appsrc);
  void Detach();

 private:
  // mu_ guards appsrc_ and last_pts_.
  std::mutex mu_;
  GstPtr<GstElement> appsrc_;
  GstClockTime last_pts_ = GST_CLOCK_TIME_NONE;
};

}  // namespace ovrix::rtc::gst

#endif  // OVRIX_RTC_GST_VIDEO_H_
