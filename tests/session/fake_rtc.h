// An in-memory WebRTC stack for session tests: the test plays the stack's
// threads by calling the Emit* methods, and reads what the session did.
#ifndef OVRIX_TESTS_SESSION_FAKE_RTC_H_
#define OVRIX_TESTS_SESSION_FAKE_RTC_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/queue.h"
#include "lanonly/addr.h"
#include "rtc/rtc.h"
#include "session/lan.h"

namespace ovrix::session::testing {

class FakeDataChannel final : public rtc::DataChannel {
 public:
  explicit FakeDataChannel(std::string label) : label_(std::move(label)) {}
  const std::string& Label() const override { return label_; }
  void OnOpen(std::function<void()> h) override { on_open = std::move(h); }
  void OnMessage(std::function<void(std::span<const std::uint8_t>, bool)> h) override {
    on_message = std::move(h);
  }
  void OnClose(std::function<void()> h) override { on_close = std::move(h); }
  std::uint64_t BufferedAmount() const override { return 0; }
  core::Status Send(std::span<const std::uint8_t>) override { return {}; }
  core::Status SendText(std::string_view text) override {
    std::lock_guard lock(mu);
    texts.emplace_back(text);
    return {};
  }
  void Close() override {}

  std::vector<std::string> Texts() {
    std::lock_guard lock(mu);
    return texts;
  }

  std::function<void()> on_open, on_close;
  std::function<void(std::span<const std::uint8_t>, bool)> on_message;
  std::mutex mu;
  std::vector<std::string> texts;

 private:
  std::string label_;
};

class FakeReader final : public rtc::RtcpReader {
 public:
  core::Result<std::vector<rtc::RtcpPacket>> Read() override {
    core::Result<std::vector<rtc::RtcpPacket>> b = batches.Recv({});
    if (!b) return core::Fail(core::Error::New("fake: closed"));
    return b;
  }
  core::Queue<std::vector<rtc::RtcpPacket>> batches{16};
};

class FakeVideoTrack final : public rtc::VideoTrack {
 public:
  core::Status WriteSample(std::span<const std::uint8_t> au, std::chrono::nanoseconds d) override {
    std::lock_guard lock(mu);
    samples.emplace_back(std::vector<std::uint8_t>(au.begin(), au.end()), d);
    return {};
  }
  std::size_t Count() {
    std::lock_guard lock(mu);
    return samples.size();
  }
  std::mutex mu;
  std::vector<std::pair<std::vector<std::uint8_t>, std::chrono::nanoseconds>> samples;
};

class FakePeer final : public rtc::PeerConnection {
 public:
  void OnLocalCandidate(std::function<void(std::optional<rtc::CandidateInit>)> h) override {
    on_candidate = std::move(h);
  }
  void OnStateChange(std::function<void(rtc::PeerState)> h) override { on_state = std::move(h); }
  void OnDataChannel(std::function<void(std::shared_ptr<rtc::DataChannel>)> h) override {
    on_channel = std::move(h);
  }
  void OnSelectedPairChange(std::function<void(const rtc::CandidatePair&)> h) override {
    std::lock_guard lock(mu);
    on_pair = std::move(h);
  }
  std::shared_ptr<rtc::VideoTrack> Video() override {
    return tracks_added.load() > 0 ? video : nullptr;
  }
  core::Status SetRemoteOffer(const std::string& sdp) override {
    std::lock_guard lock(mu);
    offers.push_back(sdp);
    return {};
  }
  core::Result<std::shared_ptr<rtc::RtcpReader>> AddVideoTrack() override {
    tracks_added.fetch_add(1);
    return std::shared_ptr<rtc::RtcpReader>(reader);
  }
  core::Result<std::string> CreateAnswer() override {
    if (answer_error) return core::Fail(core::Error::New("fake: no codec in common"));
    return std::string("v=0\r\na=fmtp:102 packetization-mode=1;profile-level-id=42e01f\r\n");
  }
  core::Status SetLocalAnswer(const std::string& sdp) override {
    std::lock_guard lock(mu);
    local = sdp;
    return {};
  }
  // Like the real stack: a candidate whose address the remote filter refuses
  // is dropped without a word.
  core::Status AddRemoteCandidate(const rtc::CandidateInit& c) override {
    if (const std::optional<std::vector<std::uint8_t>> bytes = CandidateBytes(c.candidate);
        bytes && settings.remote_filter && !settings.remote_filter(*bytes)) {
      return {};
    }
    std::lock_guard lock(mu);
    remote_candidates.push_back(c.candidate);
    return {};
  }
  std::optional<rtc::CandidatePair> SelectedPair() override {
    std::lock_guard lock(mu);
    return selected;
  }
  core::Status Close() override {
    closed.store(true);
    if (closes) closes->fetch_add(1);
    (void)reader->batches.TrySend({});
    reader->batches.Close();
    return {};
  }

  // ICE selects pair (on a stack thread): it becomes SelectedPair() and the
  // change handler hears of it.
  void EmitSelectedPair(const rtc::CandidatePair& pair) {
    std::function<void(const rtc::CandidatePair&)> handler;
    {
      std::lock_guard lock(mu);
      selected = pair;
      handler = on_pair;
    }
    if (handler) handler(pair);
  }
  // Gathers on the given local addresses as the real stack does: each one
  // the local filter allows becomes a host candidate, then gathering ends
  // (the handler gets nullopt). Returns how many candidates went out.
  int Gather(const std::vector<std::string>& addresses) {
    int sent = 0;
    for (const std::string& address : addresses) {
      const std::optional<std::vector<std::uint8_t>> bytes = AddressBytes(address);
      if (!bytes || (settings.local_filter && !settings.local_filter(*bytes))) continue;
      on_candidate(rtc::CandidateInit{
          .candidate = "candidate:1 1 udp 2122260223 " + address + " 5000 typ host",
          .sdp_mid = "0",
          .sdp_mline_index = 0});
      ++sent;
    }
    on_candidate(std::nullopt);
    return sent;
  }
  // The viewer's checks reach us from an address that was never signalled
  // (a peer-reflexive candidate): the stack asks the remote filter, as the
  // GStreamer stack does, but cannot drop what already arrived. Returns the
  // filter's answer.
  bool EmitPeerReflexive(const std::string& address) {
    const std::optional<std::vector<std::uint8_t>> bytes = AddressBytes(address);
    return !bytes || !settings.remote_filter || settings.remote_filter(*bytes);
  }

  // Raw bytes of an IP address in text, or none.
  static std::optional<std::vector<std::uint8_t>> AddressBytes(const std::string& text) {
    core::Result<lanonly::Addr> addr = lanonly::Addr::Parse(text);
    if (!addr) return std::nullopt;
    const std::span<const std::uint8_t> b = addr->Bytes();
    return std::vector<std::uint8_t>(b.begin(), b.end());
  }
  // The address field of a candidate line, as raw bytes; none when it is not an IP address.
  static std::optional<std::vector<std::uint8_t>> CandidateBytes(const std::string& line) {
    core::Result<ParsedCandidate> parsed = ParseCandidate(line);
    if (!parsed) return std::nullopt;
    return AddressBytes(parsed->address.ToString());
  }

  rtc::Settings settings;  // what the connection was made with
  std::function<void(std::optional<rtc::CandidateInit>)> on_candidate;
  std::function<void(rtc::PeerState)> on_state;
  std::function<void(const rtc::CandidatePair&)> on_pair;
  std::optional<rtc::CandidatePair> selected =
      rtc::CandidatePair{{"host", "192.168.1.10", 5000}, {"host", "192.168.1.20", 6000}};
  std::function<void(std::shared_ptr<rtc::DataChannel>)> on_channel;
  std::shared_ptr<FakeReader> reader = std::make_shared<FakeReader>();
  std::shared_ptr<FakeVideoTrack> video = std::make_shared<FakeVideoTrack>();
  std::atomic<int> tracks_added{0};
  std::atomic<bool> closed{false};
  std::shared_ptr<std::atomic<int>> closes;  // counted by the API, which outlives the peer
  bool answer_error = false;
  std::mutex mu;
  std::vector<std::string> offers;
  std::string local;
  std::vector<std::string> remote_candidates;
};

// Hands out FakePeers and keeps them for the test to drive.
class FakeAPI final : public rtc::API {
 public:
  core::Result<std::unique_ptr<rtc::PeerConnection>> NewPeerConnection(
      const rtc::Settings& s) override {
    if (fail) return core::Fail(core::Error::New("fake: no peer connection"));
    auto peer = std::make_unique<FakePeer>();
    peer->settings = s;
    peer->answer_error = answer_error;
    peer->closes = closes;
    std::lock_guard lock(mu);
    peers.push_back(peer.get());
    settings.push_back(s);
    return std::unique_ptr<rtc::PeerConnection>(std::move(peer));
  }
  FakePeer* Last() {
    std::lock_guard lock(mu);
    return peers.empty() ? nullptr : peers.back();
  }

  bool fail = false;
  bool answer_error = false;
  const std::shared_ptr<std::atomic<int>> closes = std::make_shared<std::atomic<int>>(0);
  std::mutex mu;
  std::vector<FakePeer*> peers;  // owned by their media sessions
  std::vector<rtc::Settings> settings;
};

}  // namespace ovrix::session::testing

#endif  // OVRIX_TESTS_SESSION_FAKE_RTC_H_
