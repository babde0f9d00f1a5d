// Offer-to-connected time of the webrtcbin peer connection over 127.0.0.1,
// against the test viewer (a second webrtcbin in this process): from the
// offer reaching our connection to our connection reporting "connected".
// A program that prints, not a test:
//   build/<preset>/tests/rtc/ovrix_rtc_connect_bench [connections]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "offerer.h"
#include "rtc/gst_api.h"
#include "rtc/rtc.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kH264Caps =
    "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=109,"
    "packetization-mode=(string)1,profile-level-id=(string)42e01f,"
    "rtcp-fb-nack-pli=(boolean)true";

bool Loopback(std::span<const std::uint8_t> address) {
  return address.size() == 4 && address[0] == 127;
}

struct Connected {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Clock::time_point> at;
};

// One connection; the time from the offer to "connected", or nothing.
std::optional<double> ConnectOnce(ovrix::rtc::API& api) {
  using namespace ovrix::rtc;
  testing::Offerer offerer(kH264Caps);
  const std::string offer = offerer.CreateOffer();
  if (offer.empty()) return std::nullopt;
  Settings settings;
  settings.local_filter = &Loopback;
  settings.remote_filter = &Loopback;
  settings.multicast_dns = false;

  const auto started = Clock::now();
  auto made = api.NewPeerConnection(settings);
  if (!made) return std::nullopt;
  std::unique_ptr<PeerConnection> peer = std::move(*made);
  auto connected = std::make_shared<Connected>();
  peer->OnLocalCandidate([&offerer](std::optional<CandidateInit> candidate) {
    if (candidate)
      offerer.AddCandidate(candidate->sdp_mline_index.value_or(0), candidate->candidate);
  });
  peer->OnStateChange([connected](PeerState state) {
    if (state != PeerState::kConnected) return;
    std::lock_guard lock(connected->mu);
    if (!connected->at) connected->at = Clock::now();
    connected->cv.notify_all();
  });
  std::optional<double> took;
  if (peer->SetRemoteOffer(offer) && peer->AddVideoTrack()) {
    auto answer = peer->CreateAnswer();
    if (answer && peer->SetLocalAnswer(*answer) && offerer.SetAnswer(*answer)) {
      offerer.ForwardCandidates([&peer](unsigned mline, const std::string& text) {
        (void)peer->AddRemoteCandidate(
            {text, std::nullopt, static_cast<std::uint16_t>(mline), std::nullopt});
      });
      std::unique_lock lock(connected->mu);
      if (connected->cv.wait_for(lock, 10s, [&] { return connected->at.has_value(); })) {
        took = std::chrono::duration<double, std::milli>(*connected->at - started).count();
      }
    }
  }
  (void)peer->Close();
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  auto api = ovrix::rtc::NewGstAPI();
  if (!api) {
    std::fprintf(stderr, "%s\n", api.error().Message().c_str());
    return 1;
  }
  std::this_thread::sleep_for(1s);  // the API's start-up work is not part of a connection
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    if (auto took = ConnectOnce(**api)) {
      times.push_back(*took);
      std::printf("connection %2d: %.1f ms\n", i + 1, *took);
    } else {
      std::printf("connection %2d: did not connect\n", i + 1);
    }
  }
  if (times.empty()) return 1;
  std::sort(times.begin(), times.end());
  std::printf("offer -> connected over %zu connections: median %.1f ms, min %.1f ms, max %.1f ms\n",
              times.size(), times[times.size() / 2], times.front(), times.back());

  // What a connection would wait for without the spare made ahead.
  std::vector<double> generation;
  for (int i = 0; i < count; ++i) {
    const auto started = Clock::now();
    if (!ovrix::rtc::Certificate::Generate()) return 1;
    generation.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
  }
  std::sort(generation.begin(), generation.end());
  std::printf("certificate generation: median %.2f ms, max %.2f ms\n",
              generation[generation.size() / 2], generation.back());
  return 0;
}
