// A minimal viewer for the tests: a second webrtcbin in the same process that
// opens a data channel, asks for our H.264 (receive only) and makes the offer,
// gathering only on 127.0.0.1. What it receives (depayloaded access units,
// data channel messages, its candidates) is kept for the test to wait on.
//
// Threads: the test thread calls the verbs; webrtcbin's threads fill the
// received lists under mu_ and wake the waiters.
#ifndef OVRIX_TESTS_RTC_OFFERER_H_
#define OVRIX_TESTS_RTC_OFFERER_H_

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ovrix::rtc::testing {

class Offerer {
 public:
  // `video_caps`: the receive-only transceiver's codec, as RTP caps.
  explicit Offerer(const std::string& video_caps);
  ~Offerer();
  Offerer(const Offerer&) = delete;
  Offerer& operator=(const Offerer&) = delete;

  // Makes the offer and sets it as the local description; empty on failure.
  std::string CreateOffer();
  bool SetAnswer(const std::string& sdp);
  void AddCandidate(unsigned mline, const std::string& candidate);
  // Calls `forward` with every local candidate, the ones already gathered
  // first; on webrtcbin's thread afterwards.
  void ForwardCandidates(std::function<void(unsigned, const std::string&)> forward);

  // The candidate lines gathered so far.
  std::vector<std::string> Candidates();

  bool SendText(const std::string& text);
  void CloseChannel();
  // Asks the sender for a keyframe the way a decoder does: a force-key-unit
  // event upstream from the depayloader, which rtpbin turns into a PLI, or
  // into a FIR when `full` asks for all headers.
  bool RequestKeyframe(bool full);
  // The certificate our side showed in the DTLS handshake (PEM), or empty.
  std::string PeerCertificatePem();
  // Stops the pipeline, as a viewer closing its page.
  void Stop();

  // Waits at most `limit`.
  bool WaitChannelOpen(std::chrono::milliseconds limit);
  bool WaitChannelClosed(std::chrono::milliseconds limit);
  std::optional<std::vector<std::uint8_t>> WaitAccessUnit(std::chrono::milliseconds limit);
  std::optional<std::string> WaitMessage(std::chrono::milliseconds limit);

 private:
  static void OnCandidate(GstElement*, guint mline, gchar* candidate, gpointer self);
  static void OnPadAdded(GstElement*, GstPad* pad, gpointer self);
  static void OnChannelOpen(GObject*, GParamSpec*, gpointer self);
  static void OnMessage(GstWebRTCDataChannel*, gchar* text, gpointer self);
  static void OnData(GstWebRTCDataChannel*, GBytes* data, gpointer self);

  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  GstWebRTCDataChannel* channel_ = nullptr;

  std::mutex mu_;
  std::condition_variable cv_;
  GstElement* appsink_ = nullptr;  // once the video pad appeared
  std::vector<std::pair<unsigned, std::string>> candidates_;
  std::function<void(unsigned, const std::string&)> forward_;
  std::vector<std::string> messages_;
  bool open_ = false;
  bool closed_ = false;
};

}  // namespace ovrix::rtc::testing

#endif  // OVRIX_TESTS_RTC_OFFERER_H_
