// The webrtcbin peer connection against a real peer in the same process: a
// second webrtcbin as the viewer, trading descriptions and candidates in
// memory over 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "h264_sample.h"
#include "offerer.h"
#include "rtc/dtls_pin.h"
#include "rtc/gst_api.h"
#include "rtc/gst_data_channel.h"
#include "rtc/gst_sdp.h"
#include "rtc/gst_video.h"
#include "rtc/rtc.h"
#include "turn_probe.h"

namespace ovrix::rtc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An upper limit, not a pause: the waits that use it end as soon as their condition holds, so
// raising it slows down only tests that fail.
constexpr auto kWait = 10s;
// The viewer offers H.264 at 109, not our registered 102.
constexpr const char* kH264Caps =
    "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=109,"
    "packetization-mode=(string)1,profile-level-id=(string)42e01f,"
    "level-asymmetry-allowed=(string)1,rtcp-fb-nack=(boolean)true,"
    "rtcp-fb-nack-pli=(boolean)true,rtcp-fb-ccm-fir=(boolean)true";
// An offer without H.264. SetRemoteOffer still accepts it in Answer; the refusal comes from
// AddVideoTrack and CreateAnswer.
constexpr const char* kVp8Caps =
    "application/x-rtp,media=video,encoding-name=VP8,clock-rate=90000,payload=96";

// Takes the raw address bytes, so {127, 0, 0, 1} passes and the 16 bytes of the IPv6 loopback do
// not. The size is checked first, which keeps address[0] from being read on an empty span.
bool Loopback(std::span<const std::uint8_t> address) {
  return address.size() == 4 && address[0] == 127;
}

// The description with the value of every "a=fingerprint:" line replaced.
std::string WithFingerprint(const std::string& sdp, const std::string& fingerprint) {
  // Stops before "\r" or "\n", so the line ends of the description survive. Built once, on the
  // first call.
  static const std::regex kLine("a=fingerprint:[^\r\n]*");
  // The whole value goes, hash name included, so `fingerprint` must bring both:
  // "a=fingerprint:sha-256 AA:BB" with "sha-256 CC:DD" becomes "a=fingerprint:sha-256 CC:DD".
  // Lines at session level and in media sections are changed alike.
  return std::regex_replace(sdp, kLine, "a=fingerprint:" + fingerprint);
}

// Returns null on failure after recording it. ASSERT_TRUE cannot be used in a function that
// returns a value, so callers assert on the pointer before they use it.
std::shared_ptr<const Certificate> Generated() {
  auto certificate = Certificate::Generate();
  EXPECT_TRUE(certificate) << certificate.error().Message();
  return certificate ? *certificate : nullptr;
}

// What our connection told the test, with waits.
struct Events {
  // Guards the fields that the callbacks write while the test thread waits. Handlers change a
  // field under it and then notify `cv`.
  std::mutex mu;
  std::condition_variable cv;
  // A history, not just the latest state: a test can still find a state that has already been left
  // again.
  std::vector<PeerState> states;
  // The first time kConnected was reported; later reports leave it alone.
  std::optional<Clock::time_point> connected_at;
  std::vector<CandidateInit> candidates;
  // Set by the callback's empty candidate, which marks the end of gathering.
  bool gathering_complete = false;
  std::vector<std::shared_ptr<DataChannel>> channels;
  // The bytes of a message and whether it came as text.
  std::vector<std::pair<std::string, bool>> messages;
  int opened = 0;
  int closed = 0;
  std::optional<CandidatePair> pair;
  bool ignore_channels = false;  // set before the offer: channels get no handlers

  // Returns false when `limit` passes first. `ready` runs with `mu` held, so it may read the
  // fields directly but must not lock `mu` itself, which would deadlock. The lock is released on
  // return, so a test that reads changing fields afterwards takes it again.
  template <typename Ready>
  bool Wait(Ready ready, Clock::duration limit = kWait) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return ready(); });
  }
  // Takes no lock: call it from a Wait condition or with `mu` held.
  bool Saw(PeerState state) {
    return std::find(states.begin(), states.end(), state) != states.end();
  }
};

// One connection under test with both of its ends. A test may hold several at once, which is why
// the fixture's helpers take the link as an argument instead of keeping one in the fixture.
struct Link {
  std::unique_ptr<PeerConnection> peer;
  std::unique_ptr<testing::Offerer> offerer;
  // Shared because the callbacks hold copies: a late callback still finds its record, whatever has
  // become of the link.
  std::shared_ptr<Events> events = std::make_shared<Events>();
  // Filled by Start. It stays null in tests that stop at Answer.
  std::shared_ptr<RtcpReader> reader;
  // What our side is given. A test may fill it beforehand, together with `offerer`, to change the
  // text.
  std::string offer;
  // The answer as our side made it, even when the viewer was given a changed one.
  std::string answer;
  Clock::time_point offer_at;

  // Each side's callbacks hold a raw pointer to the other. Closing the peer ends its calls into
  // the offerer, and the offerer then goes while the closed peer object still exists, so a
  // candidate it forwards late still has a target. `peer` is null when Answer failed early.
  ~Link() {
    if (peer) (void)peer->Close();  // first: no more callbacks into the offerer
    offerer.reset();
  }
};

// The API is shared by the suite, while connections are made per test. The helpers are static void
// functions with ASSERTs: a failed one leaves only the helper, so calls are wrapped in
// ASSERT_NO_FATAL_FAILURE to stop the caller too.
class GstPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto api = NewGstAPI();
    ASSERT_TRUE(api) << api.error().Message();
    api_ = *api;
    // An unreadable picture is not fatal here: tests that send no video still run, and those that
    // do assert on keyframe_ before dereferencing it.
    keyframe_ = testing::ReadKeyframe();
  }
  // Lets go of the API at the end of the suite instead of leaving it to the destruction of statics
  // at process exit.
  static void TearDownTestSuite() { api_.reset(); }

  static Settings LoopbackSettings() {
    Settings settings;
    settings.local_filter = &Loopback;
    settings.remote_filter = &Loopback;
    settings.multicast_dns = false;
    return settings;
  }

  // Everything up to our answer; the offerer has not seen it yet. An offerer
  // already in the link has made link.offer.
  static void Answer(Link& link, const char* video_caps, Settings settings) {
    // With an offerer already in the link, `video_caps` is unused and link.offer is taken as it
    // stands, changed or not.
    if (!link.offerer) {
      link.offerer = std::make_unique<testing::Offerer>(video_caps);
      link.offer = link.offerer->CreateOffer();
    }
    ASSERT_FALSE(link.offer.empty());
    auto peer = api_->NewPeerConnection(settings);
    ASSERT_TRUE(peer) << peer.error().Message();
    link.peer = std::move(*peer);
    // The callbacks below capture this copy and the raw offerer pointer, not the link. The pointer
    // holds because ~Link closes the peer before it drops the offerer.
    auto events = link.events;
    auto* offerer = link.offerer.get();
    // Passes our candidates to the viewer as they are found and records them for the test. An
    // empty optional ends the gathering and is not passed on.
    link.peer->OnLocalCandidate([events, offerer](std::optional<CandidateInit> candidate) {
      if (candidate)
        offerer->AddCandidate(candidate->sdp_mline_index.value_or(0), candidate->candidate);
      // Taken only after the call into the offerer, so that no foreign code runs with `mu` held.
      std::lock_guard lock(events->mu);
      if (candidate) {
        events->candidates.push_back(*candidate);
      } else {
        events->gathering_complete = true;
      }
      events->cv.notify_all();
    });
    link.peer->OnStateChange([events](PeerState state) {
      std::lock_guard lock(events->mu);
      events->states.push_back(state);
      // Only the first connect is timed; a reconnect must not move the time that Connect reports.
      if (state == PeerState::kConnected && !events->connected_at) {
        events->connected_at = Clock::now();
      }
      events->cv.notify_all();
    });
    link.peer->OnDataChannel([events](std::shared_ptr<DataChannel> channel) {
      // Read without the lock, which works because it is set before the offer and not changed
      // afterwards.
      if (events->ignore_channels) {
        std::lock_guard lock(events->mu);
        events->channels.push_back(std::move(channel));
        events->cv.notify_all();
        return;
      }
      channel->OnOpen([events] {
        std::lock_guard lock(events->mu);
        ++events->opened;
        events->cv.notify_all();
      });
      channel->OnClose([events] {
        std::lock_guard lock(events->mu);
        ++events->closed;
        events->cv.notify_all();
      });
      // The bytes are copied into a string, so the record does not depend on the span after the
      // handler returns.
      channel->OnMessage([events](std::span<const std::uint8_t> data, bool text) {
        std::lock_guard lock(events->mu);
        events->messages.emplace_back(std::string(data.begin(), data.end()), text);
        events->cv.notify_all();
      });
      // The channel is published only once its handlers are set, so a test that finds it in
      // `channels` can have the viewer send at once. Taking the lock earlier would deadlock if a
      // setter called its handler straight away.
      std::lock_guard lock(events->mu);
      events->channels.push_back(std::move(channel));
      events->cv.notify_all();
    });
    // Keeps only the latest pair.
    link.peer->OnSelectedPairChange([events](const CandidatePair& pair) {
      std::lock_guard lock(events->mu);
      events->pair = pair;
      events->cv.notify_all();
    });

    // Started after the viewer has made its offer, so the time printed by Connect covers only our
    // handling and the connection itself.
    link.offer_at = Clock::now();
    // Comes after the handlers are in place, so no event set off by the offer is missed.
    ASSERT_TRUE(link.peer->SetRemoteOffer(link.offer));
  }

  // Answers with our video track and trades candidates; the viewer gets
  // the answer through `to_viewer` when given.
  static void Start(Link& link, const char* video_caps = kH264Caps,
                    Settings settings = LoopbackSettings(),
                    const std::function<std::string(const std::string&)>& to_viewer = {}) {
    // The order from here on matters: the offer must be set before the track is added, because it
    // decides whether H.264 can be sent and under which payload type, and the track must be there
    // before the answer is made.
    ASSERT_NO_FATAL_FAILURE(Answer(link, video_caps, std::move(settings)));
    auto reader = link.peer->AddVideoTrack();
    ASSERT_TRUE(reader) << reader.error().Message();
    link.reader = *reader;
    auto answer = link.peer->CreateAnswer();
    ASSERT_TRUE(answer) << answer.error().Message();
    link.answer = *answer;
    // Gathering starts here, so our candidates may reach the offerer before the next line gives it
    // the answer.
    ASSERT_TRUE(link.peer->SetLocalAnswer(link.answer));
    // Only the viewer sees the changed text. Our side has set its own answer above and link.answer
    // keeps it.
    ASSERT_TRUE(link.offerer->SetAnswer(to_viewer ? to_viewer(link.answer) : link.answer));
    // A raw pointer is enough: ~Link destroys the offerer, and with it the callback, before the
    // peer object.
    auto* peer = link.peer.get();
    // Done last, when both sides have both descriptions. Tests that want the viewer's candidates
    // kept from us call Answer and do the other steps themselves.
    link.offerer->ForwardCandidates([peer](unsigned mline, const std::string& text) {
      (void)peer->AddRemoteCandidate(
          {text, std::nullopt, static_cast<std::uint16_t>(mline), std::nullopt});
    });
  }

  // A connected link with our video track, timed from the offer.
  static void Connect(Link& link, const char* video_caps = kH264Caps,
                      Settings settings = LoopbackSettings()) {
    // Ends with our side having reported kConnected. That says nothing about the viewer's data
    // channel, so tests that use it wait for WaitChannelOpen as well.
    ASSERT_NO_FATAL_FAILURE(Start(link, video_caps, std::move(settings)));
    ASSERT_TRUE(link.events->Wait([&] { return link.events->Saw(PeerState::kConnected); }))
        << "never connected";
    // Read without the lock: the time was set before the wait could succeed, and it is written
    // only once.
    const auto took = *link.events->connected_at - link.offer_at;
    std::printf("offer received -> connected: %.1f ms\n",
                std::chrono::duration<double, std::milli>(took).count());
  }

  // Writes the keyframe every 100 ms until the viewer has one; the first
  // may go out before SRTP is ready on the viewer's side.
  static std::optional<std::vector<std::uint8_t>> SendUntilReceived(Link& link) {
    // Tries for about 5 s at most, 50 times 100 ms. The wait for the viewer also sets the pace of
    // the writes. Returns nullopt when a write fails or nothing arrives.
    for (int attempt = 0; attempt < 50; ++attempt) {
      // 33 ms is the duration given with the sample, not the time until the next write.
      if (!link.peer->Video()->WriteSample(*keyframe_, 33ms)) return std::nullopt;
      if (auto unit = link.offerer->WaitAccessUnit(100ms)) return unit;
    }
    return std::nullopt;
  }

  static inline std::shared_ptr<API> api_;
  static inline std::optional<std::vector<std::uint8_t>> keyframe_;
};

// Checks the answer text first, then that the picture crosses the connection unchanged. Payload
// 109 appears in the answer only if the viewer's number was taken over instead of our 102.
TEST_F(GstPeerTest, AnswersWithTheViewersPayloadTypeAndSendsVideoIntact) {
  ASSERT_TRUE(keyframe_) << "the test picture testdata/keyframe_64x64.h264 cannot be read";
  Link link;
  ASSERT_NO_FATAL_FAILURE(Connect(link));
  EXPECT_NE(link.answer.find("a=rtpmap:109 H264/90000"), std::string::npos) << link.answer;
  EXPECT_NE(link.answer.find("a=sendonly"), std::string::npos) << link.answer;
  EXPECT_NE(link.answer.find("a=ssrc:"), std::string::npos) << link.answer;
  EXPECT_NE(link.answer.find("a=rtcp-fb:109 nack pli"), std::string::npos) << link.answer;
  // Searched without a payload number, since the test does not care which one the retransmission
  // format gets.
  EXPECT_NE(link.answer.find(" rtx/90000"), std::string::npos) << link.answer;

  const auto received = SendUntilReceived(link);
  ASSERT_TRUE(received) << "the viewer received no access unit";
  const auto sent_nals = testing::SplitNals(*keyframe_);
  const auto received_nals = testing::SplitNals(*received);
  // Without this, two empty lists would compare equal below and the test would pass on nothing.
  ASSERT_GE(sent_nals.size(), 3u);  // SPS, PPS, IDR at least
  EXPECT_EQ(received_nals, sent_nals);
}

// Viewers that offer H.264 only as plain Baseline or as Main decode our
// constrained-baseline stream: they are answered and get the video.
TEST_F(GstPeerTest, BaselineAndMainViewersGetTheVideo) {
  ASSERT_TRUE(keyframe_) << "the test picture testdata/keyframe_64x64.h264 cannot be read";
  // 42001f is the plain Baseline offer and 4d001f the Main one. Both use payload 110, so the
  // answer has to follow this offer too and not a fixed number.
  for (const char* profile : {"42001f", "4d001f"}) {
    SCOPED_TRACE(profile);
    const std::string caps =
        std::string("application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,") +
        "payload=110,packetization-mode=(string)1,profile-level-id=(string)" + profile +
        ",rtcp-fb-nack-pli=(boolean)true";
    // A new link per profile, closed at the end of the round before the next one is made.
    Link link;
    ASSERT_NO_FATAL_FAILURE(Connect(link, caps.c_str()));
    EXPECT_NE(link.answer.find("a=rtpmap:110 H264/90000"), std::string::npos) << link.answer;
    EXPECT_TRUE(SendUntilReceived(link)) << "the viewer received no access unit";
  }
}

// A viewer that offers the playout-delay header extension gets it in the
// answer under its own id, and the video still flows; one that does not
// offer it does not get it.
TEST_F(GstPeerTest, PlayoutDelayIsAnsweredOnlyWhenOffered) {
  ASSERT_TRUE(keyframe_) << "the test picture testdata/keyframe_64x64.h264 cannot be read";
  const std::string offered = std::string(kH264Caps) +
                              ",extmap-7=(string)http://www.webrtc.org/experiments/rtp-hdrext/"
                              "playout-delay";
  // `caps` is borrowed: it points into `offered` or at the constant, and both outlive the loop.
  struct Case {
    const char* caps;
    bool answered;
  };
  for (const Case c : {Case{offered.c_str(), true}, Case{kH264Caps, false}}) {
    SCOPED_TRACE(c.caps);
    Link link;
    ASSERT_NO_FATAL_FAILURE(Connect(link, c.caps));
    // The id is part of the search: offered as extmap-7, the extension must come back as
    // a=extmap:7, and under another number it counts as missing.
    const bool has =
        link.answer.find("a=extmap:7 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay") !=
        std::string::npos;
    EXPECT_EQ(has, c.answered) << link.answer;
    EXPECT_TRUE(SendUntilReceived(link)) << "the viewer received no access unit";
  }
}

TEST_F(GstPeerTest, LocalCandidatesCarryMidAndUfragAndGatheringCompletes) {
  Link link;
  ASSERT_NO_FATAL_FAILURE(Connect(link));
  // The list of candidates is final only now; without the wait the loop could check just the first
  // few.
  ASSERT_TRUE(link.events->Wait([&] { return link.events->gathering_complete; }));
  const auto offer_lines = gst::ParseMediaLines(link.offer);
  const auto answer_lines = gst::ParseMediaLines(link.answer);
  std::lock_guard lock(link.events->mu);
  ASSERT_FALSE(link.events->candidates.empty());
  for (const auto& candidate : link.events->candidates) {
    ASSERT_TRUE(candidate.sdp_mline_index);
    const auto mline = *candidate.sdp_mline_index;
    // Guards the indexing below. An answer has the same media sections in the same order as its
    // offer, so one index serves both lists.
    ASSERT_LT(mline, offer_lines.size());
    // The mid is chosen by the offer and taken over by the answer, while the ICE user name
    // fragment must be our own, hence the two different sources.
    EXPECT_EQ(candidate.sdp_mid, offer_lines[mline].mid);
    EXPECT_EQ(candidate.username_fragment, answer_lines[mline].ice_ufrag);
    EXPECT_TRUE(candidate.candidate.starts_with("candidate:")) << candidate.candidate;
    EXPECT_EQ(gst::CandidateAddress(candidate.candidate), "127.0.0.1") << candidate.candidate;
  }
}

TEST_F(GstPeerTest, ReportsTheSelectedPair) {
  Link link;
  ASSERT_NO_FATAL_FAILURE(Connect(link));
  // Waits for the change to be reported, then asks the peer itself, so this covers SelectedPair as
  // well as the callback.
  ASSERT_TRUE(link.events->Wait([&] { return link.events->pair.has_value(); }));
  const auto pair = link.peer->SelectedPair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->local.address, "127.0.0.1");
  EXPECT_EQ(pair->remote.address, "127.0.0.1");
  EXPECT_EQ(pair->local.type, "host");
  // Local is ours and remote the viewer's, not the other way round.
  const auto port_in = [](std::uint16_t port, const std::vector<std::string>& lines) {
    // In a candidate line the port stands right before "typ". The leading space makes the number
    // match whole: " 500 typ " is not found in "... 10500 typ host".
    const std::string needle = " " + std::to_string(port) + " typ ";
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(needle) != std::string::npos;
    });
  };
  std::vector<std::string> ours;
  {
    std::lock_guard lock(link.events->mu);
    for (const auto& candidate : link.events->candidates)
      ours.push_back(candidate.candidate);
  }
  const auto theirs = link.offerer->Candidates();
  EXPECT_TRUE(port_in(pair->local.port, ours)) << pair->local.port;
  EXPECT_TRUE(port_in(pair->remote.port, theirs)) << pair->remote.port;
  // The check that would catch swapped sides: the local port must not be among the viewer's.
  EXPECT_FALSE(port_in(pair->local.port, theirs)) << pair->local.port;
}

TEST_F(GstPeerTest, DataChannelMessagesBothWays) {
  Link link;
  ASSERT_NO_FATAL_FAILURE(Connect(link));
  // Both ends are awaited: the viewer's must be open before it sends, and ours must have been
  // handed over before it can be used.
  ASSERT_TRUE(link.offerer->WaitChannelOpen(kWait));
  ASSERT_TRUE(link.events->Wait([&] { return !link.events->channels.empty(); }));
  std::shared_ptr<DataChannel> channel;
  {
    std::lock_guard lock(link.events->mu);
    // Copied out so that the calls on the channel below run without `mu`, which its handlers need.
    channel = link.events->channels.front();
  }
  EXPECT_EQ(channel->Label(), "control");

  ASSERT_TRUE(link.offerer->SendText("hello agent"));
  ASSERT_TRUE(link.events->Wait([&] { return !link.events->messages.empty(); }));
  {
    std::lock_guard lock(link.events->mu);
    EXPECT_EQ(link.events->messages.front(), std::make_pair(std::string("hello agent"), true));
  }

  ASSERT_TRUE(channel->SendText("hello viewer"));
  // The offerer hands text back as it is and puts "binary:" in front of binary messages, so the
  // two checks also show that the kind of message is kept.
  EXPECT_EQ(link.offerer->WaitMessage(kWait), "hello viewer");
  // The space ends the escape: without it the "b" would be read as another hex digit of \x02.
  const std::string bytes = "\x01\x02 binary";
  ASSERT_TRUE(
      channel->Send(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
  EXPECT_EQ(link.offerer->WaitMessage(kWait), "binary:" + bytes);

  {
    std::lock_guard lock(link.events->mu);
    // OnOpen is set on a channel that is already open and must still be called, exactly once.
    EXPECT_EQ(link.events->opened, 1);  // the viewer's channels arrive open
  }

  // One byte over the limit, tried as binary and as text. The message is refused with an error,
  // and the channel goes on working until the viewer closes it below.
  const std::vector<std::uint8_t> too_big(DataChannel::kMaxMessage + 1, 0x55);
  const auto refused = channel->Send(too_big);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("limit"), std::string::npos);
  EXPECT_FALSE(channel->SendText(std::string(DataChannel::kMaxMessage + 1, 'x')));

  link.offerer->CloseChannel();
  EXPECT_TRUE(link.events->Wait([&] { return link.events->closed == 1; }))
      << "the viewer closing its channel was not reported";
  // Sent only after the close was reported, so the error must be the one for a closed channel.
  const auto late = channel->SendText("too late");
  ASSERT_FALSE(late);
  EXPECT_TRUE(core::Is(late.error(), ErrChannelClosed)) << late.error().Message();
}

TEST_F(GstPeerTest, MessagesOfAnIgnoredChannelAreDroppedAtOnce) {
  Link link;
  // Must come before Connect, since the channel callback reads it when the channel arrives.
  link.events->ignore_channels = true;
  ASSERT_NO_FATAL_FAILURE(Connect(link));
  ASSERT_TRUE(link.offerer->WaitChannelOpen(kWait));
  ASSERT_TRUE(link.events->Wait([&] { return !link.events->channels.empty(); }));
  std::shared_ptr<gst::GstDataChannel> channel;
  {
    std::lock_guard lock(link.events->mu);
    // The two counters are read through the concrete class. The cast gives null for any other kind
    // of channel, which the assert below catches.
    channel = std::dynamic_pointer_cast<gst::GstDataChannel>(link.events->channels.front());
  }
  ASSERT_TRUE(channel);
  constexpr int kSent = 50;
  // 50 messages of 1000 bytes, one letter each: "a" to "z" and then from "a" again.
  for (int i = 0; i < kSent; ++i)
    ASSERT_TRUE(link.offerer->SendText(std::string(1000, static_cast<char>('a' + i % 26))));
  const auto until = Clock::now() + kWait;
  // A drop raises no event, so the counter is polled until it reaches 50 or the time is up.
  while (channel->Dropped() < kSent && Clock::now() < until)
    std::this_thread::sleep_for(5ms);
  // Every message is counted once as dropped, and none is left waiting for a handler.
  EXPECT_EQ(channel->Dropped(), static_cast<std::uint64_t>(kSent));
  EXPECT_EQ(channel->Undelivered(), 0U);
}

// Time-limited TURN logins put ":" in the user name; base64 credentials hold
// "/", "+", "@" and "=". The TURN server must see them as they were given.
TEST_F(GstPeerTest, TurnLoginsReachTheServerIntact) {
  const std::string user = "1700000000:ann";
  const std::string credential = "q/Lz+8x@Yk==";
  // The probe is given the credential so that it can check the signature of the request, not only
  // read the user name.
  testing::TurnProbe probe(credential);
  ASSERT_NE(probe.Port(), 0);
  Settings settings = LoopbackSettings();
  settings.ice_servers = {
      {{"turn:127.0.0.1:" + std::to_string(probe.Port()) + "?transport=udp"}, user, credential}};
  Link link;
  // Answer instead of Start: the request comes from our own gathering, so the viewer need not see
  // an answer.
  ASSERT_NO_FATAL_FAILURE(Answer(link, kH264Caps, settings));
  ASSERT_TRUE(link.peer->AddVideoTrack());
  auto answer = link.peer->CreateAnswer();
  ASSERT_TRUE(answer) << answer.error().Message();
  ASSERT_TRUE(link.peer->SetLocalAnswer(*answer));  // gathering starts

  const auto login = probe.Wait(kWait);
  ASSERT_TRUE(login) << "no Allocate request with a login reached the TURN server";
  EXPECT_EQ(login->username, user);
  EXPECT_TRUE(login->integrity_ok) << "the request was not signed with the credential";
}

TEST_F(GstPeerTest, ClosingTellsTheViewerThatItsChannelsClose) {
  Link link;
  ASSERT_NO_FATAL_FAILURE(Connect(link));
  ASSERT_TRUE(link.offerer->WaitChannelOpen(kWait));
  ASSERT_TRUE(link.events->Wait([&] { return !link.events->channels.empty(); }));
  // Weak, so that the test itself does not keep the channel alive.
  std::weak_ptr<DataChannel> held;
  {
    // The session lets go of the channel: the peer keeps it open.
    std::lock_guard lock(link.events->mu);
    held = link.events->channels.front();
    // Drops the test's only strong reference. If the channel still exists afterwards, somebody
    // else holds it.
    link.events->channels.clear();
  }
  EXPECT_FALSE(held.expired());
  // Being alive is not enough: the handlers must still deliver.
  ASSERT_TRUE(link.offerer->SendText("still there?"));
  ASSERT_TRUE(link.events->Wait([&] { return !link.events->messages.empty(); }));
  // Closed by hand, not left to ~Link, because the viewer has to be there to notice it.
  ASSERT_TRUE(link.peer->Close());
  EXPECT_TRUE(link.offerer->WaitChannelClosed(kWait))
      << "the viewer's channel stayed open after the agent closed the connection";
}

TEST_F(GstPeerTest, ASecondOfferIsAnsweredWithTheSameTrack) {
  ASSERT_TRUE(keyframe_) << "the test picture testdata/keyframe_64x64.h264 cannot be read";
  Link link;
  ASSERT_NO_FATAL_FAILURE(Connect(link));
  ASSERT_TRUE(SendUntilReceived(link));

  // The same offerer makes a new offer for the running connection. The steps of Start follow again
  // on the existing peer, without setting handlers or forwarding anew.
  const auto offer = link.offerer->CreateOffer();
  ASSERT_FALSE(offer.empty());
  ASSERT_TRUE(link.peer->SetRemoteOffer(offer));
  const auto reader = link.peer->AddVideoTrack();
  ASSERT_TRUE(reader) << reader.error().Message();
  // Compares the pointers: the call must return the reader of the first round.
  EXPECT_EQ(*reader, link.reader);  // no second track, no second reader
  const auto answer = link.peer->CreateAnswer();
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_NE(answer->find("a=rtpmap:109 H264/90000"), std::string::npos) << *answer;
  ASSERT_TRUE(link.peer->SetLocalAnswer(*answer));
  ASSERT_TRUE(link.offerer->SetAnswer(*answer));
  EXPECT_TRUE(SendUntilReceived(link)) << "no video after the second offer";
}

// Asks the viewer for keyframes until `kind` reaches the reader.
bool KeyframeRequestArrives(testing::Offerer& offerer, PeerConnection& peer,
                            const std::shared_ptr<RtcpReader>& reader, RtcpPacket::Kind kind) {
  // Read blocks until there is RTCP or the connection ends, so it runs on its own thread. The
  // reader is captured by value and stays alive with the task. Packets of other kinds are read and
  // thrown away.
  auto seen = std::async(std::launch::async, [reader, kind] {
    while (true) {
      auto batch = reader->Read();
      // An empty result means the reader has ended, so nothing more can come.
      if (!batch) return false;
      for (const auto& packet : *batch) {
        if (packet.kind == kind) return true;
      }
    }
  });
  // Ask again now and then: a request may fall inside the viewer's
  // feedback interval.
  for (int attempt = 0; attempt < 20; ++attempt) {
    // True asks for a full intra request, false for a picture loss indication. With 20 attempts of
    // up to 500 ms each, this takes about 10 s at most.
    if (!offerer.RequestKeyframe(kind == RtcpPacket::Kind::kFullIntraRequest)) break;
    if (seen.wait_for(500ms) == std::future_status::ready) break;
  }
  if (seen.wait_for(0s) != std::future_status::ready) (void)peer.Close();  // ends Read
  // Would block for good if Read were still waiting, hence the Close above. After a failure the
  // peer is therefore closed and of no further use to the caller.
  return seen.get();
}

TEST_F(GstPeerTest, KeyframeRequestsFromTheViewerReachTheReader) {
  ASSERT_TRUE(keyframe_) << "the test picture testdata/keyframe_64x64.h264 cannot be read";
  Link link;
  ASSERT_NO_FATAL_FAILURE(Connect(link));
  ASSERT_TRUE(SendUntilReceived(link)) << "the viewer received no access unit";
  // Both kinds are asked for on one connection, one after the other. If the first does not arrive
  // the peer gets closed, and the second check fails with it.
  EXPECT_TRUE(KeyframeRequestArrives(*link.offerer, *link.peer, link.reader,
                                     RtcpPacket::Kind::kPictureLoss))
      << "no picture loss indication reached the reader";
  EXPECT_TRUE(KeyframeRequestArrives(*link.offerer, *link.peer, link.reader,
                                     RtcpPacket::Kind::kFullIntraRequest))
      << "no full intra request reached the reader";
}

TEST_F(GstPeerTest, ReceiverReportsReachTheReader) {
  ASSERT_TRUE(keyframe_) << "the test picture testdata/keyframe_64x64.h264 cannot be read";
  Link link;
  ASSERT_NO_FATAL_FAILURE(Connect(link));
  ASSERT_TRUE(SendUntilReceived(link));
  auto reader = link.reader;
  // Like the task in KeyframeRequestArrives, but it hands back the packet so that its contents can
  // be checked.
  auto report = std::async(std::launch::async, [reader]() -> std::optional<RtcpPacket> {
    while (true) {
      auto batch = reader->Read();
      if (!batch) return std::nullopt;
      for (const auto& packet : *batch) {
        if (packet.kind == RtcpPacket::Kind::kReceiverReport) return packet;
      }
    }
  });
  // Keep the stream alive while the viewer's report interval passes.
  for (int tick = 0; tick < 150 && report.wait_for(0s) != std::future_status::ready; ++tick) {
    (void)link.peer->Video()->WriteSample(*keyframe_, 100ms);
    (void)report.wait_for(100ms);
  }
  // Ends the blocked Read, as otherwise get() below would not return.
  if (report.wait_for(0s) != std::future_status::ready) (void)link.peer->Close();
  const auto packet = report.get();
  ASSERT_TRUE(packet) << "no receiver report reached the reader";
  // One entry for the one video stream we send.
  ASSERT_EQ(packet->fraction_lost.size(), 1u);
  EXPECT_EQ(packet->fraction_lost[0], 0);  // nothing is lost on loopback
}

TEST_F(GstPeerTest, CloseEndsTheReaderAndTheTrack) {
  ASSERT_TRUE(keyframe_) << "the test picture testdata/keyframe_64x64.h264 cannot be read";
  Link link;
  ASSERT_NO_FATAL_FAILURE(Connect(link));
  const auto started = Clock::now();
  EXPECT_TRUE(link.peer->Close());
  std::printf("close took %.1f ms\n",
              std::chrono::duration<double, std::milli>(Clock::now() - started).count());
  // After Close, Read must return empty instead of blocking.
  EXPECT_FALSE(link.reader->Read());
  // The track object can still be reached after Close, but a write to it reports that it belongs
  // to no connection.
  const auto written = link.peer->Video()->WriteSample(*keyframe_, 33ms);
  ASSERT_FALSE(written);
  EXPECT_TRUE(core::Is(written.error(), gst::ErrTrackNotAdded));
  EXPECT_TRUE(link.peer->Close());  // idempotent
  // A closed peer cannot be used again, even with an offer it has accepted before.
  EXPECT_FALSE(link.peer->SetRemoteOffer(link.offer));
}

TEST_F(GstPeerTest, ViewerGoingAwayIsReported) {
  ASSERT_TRUE(keyframe_) << "the test picture testdata/keyframe_64x64.h264 cannot be read";
  Link link;
  ASSERT_NO_FATAL_FAILURE(Connect(link));
  ASSERT_TRUE(SendUntilReceived(link));
  // Wait until the viewer's RTCP has reached us once, as it does with video.
  auto reader = link.reader;
  // One batch of any kind is enough here, so a single Read does.
  auto first = std::async(std::launch::async, [reader] { return reader->Read().has_value(); });
  for (int tick = 0; tick < 150 && first.wait_for(0s) != std::future_status::ready; ++tick) {
    (void)link.peer->Video()->WriteSample(*keyframe_, 100ms);
    (void)first.wait_for(100ms);
  }
  // Without RTCP the task would hang in Read; closing ends it, and the assert below then fails the
  // test.
  if (first.wait_for(0s) != std::future_status::ready) (void)link.peer->Close();
  ASSERT_TRUE(first.get()) << "no RTCP from the viewer";

  const auto gone = Clock::now();
  link.offerer->Stop();
  // Either state counts as a report, and the history is searched, so it does not matter if the
  // connection has already moved on. The limit is 30 s instead of the usual 10 s.
  const bool reported = link.events->Wait(
      [&] {
        return link.events->Saw(PeerState::kDisconnected) || link.events->Saw(PeerState::kFailed);
      },
      30s);
  EXPECT_TRUE(reported) << "the viewer's departure was never reported";
  std::printf("viewer gone -> reported: %.1f ms\n",
              std::chrono::duration<double, std::milli>(Clock::now() - gone).count());
}

TEST_F(GstPeerTest, RefusesAnOfferWithoutH264) {
  Link link;
  // Passes, since setting the offer does not yet look for H.264.
  ASSERT_NO_FATAL_FAILURE(Answer(link, kVp8Caps, LoopbackSettings()));
  const auto track = link.peer->AddVideoTrack();
  ASSERT_FALSE(track);
  EXPECT_TRUE(core::Is(track.error(), gst::ErrNoH264));
  // Asked for even though AddVideoTrack has failed: a caller that ignores that error must get the
  // same one here and no answer without video.
  const auto answer = link.peer->CreateAnswer();
  ASSERT_FALSE(answer);
  EXPECT_TRUE(core::Is(answer.error(), gst::ErrNoH264));
  EXPECT_NE(answer.error().Message().find("H.264"), std::string::npos) << answer.error().Message();
}

TEST_F(GstPeerTest, NoAllowedLocalAddressCompletesGatheringWithoutCandidates) {
  Link link;
  Settings settings = LoopbackSettings();
  // Refuses every address, so there is nothing to gather on.
  settings.local_filter = [](std::span<const std::uint8_t>) { return false; };
  ASSERT_NO_FATAL_FAILURE(Answer(link, kH264Caps, settings));
  ASSERT_TRUE(link.peer->AddVideoTrack());
  auto answer = link.peer->CreateAnswer();
  ASSERT_TRUE(answer) << answer.error().Message();
  ASSERT_TRUE(link.peer->SetLocalAnswer(*answer));
  // The end of gathering must be reported even when no candidate came before it; whoever waits for
  // it would otherwise wait in vain.
  ASSERT_TRUE(link.events->Wait([&] { return link.events->gathering_complete; }));
  std::lock_guard lock(link.events->mu);
  EXPECT_TRUE(link.events->candidates.empty());
}

// The viewer's candidates never reach us (LAN-only refused them), yet its
// checks arrive from its address: libnice takes it as a peer-reflexive
// candidate without asking, so the remote filter is told of it, and the pair
// it may select shows the prflx remote for the session's pair watch.
TEST_F(GstPeerTest, PeerReflexiveAddressesReachTheRemoteFilter) {
  Link link;
  // The filter is called while the test thread polls, so the list has a mutex of its own.
  struct Asked {
    std::mutex mu;
    std::vector<std::vector<std::uint8_t>> addresses;
  };
  // Shared with the filter, which the connection may keep for longer than this function's locals
  // live.
  auto asked = std::make_shared<Asked>();
  Settings settings = LoopbackSettings();
  settings.remote_filter = [asked](std::span<const std::uint8_t> address) {
    std::lock_guard lock(asked->mu);
    asked->addresses.emplace_back(address.begin(), address.end());
    // Refuses every address. The pair check at the end allows for a pair being selected all the
    // same.
    return false;
  };
  // Start would forward the viewer's candidates, so its steps are written out here without that
  // one.
  ASSERT_NO_FATAL_FAILURE(Answer(link, kH264Caps, settings));
  ASSERT_TRUE(link.peer->AddVideoTrack());
  auto answer = link.peer->CreateAnswer();
  ASSERT_TRUE(answer) << answer.error().Message();
  ASSERT_TRUE(link.peer->SetLocalAnswer(*answer));
  ASSERT_TRUE(link.offerer->SetAnswer(*answer));
  // Nothing of the viewer's is forwarded.
  const std::vector<std::uint8_t> loopback{127, 0, 0, 1};
  const auto deadline = Clock::now() + 10s;
  bool told = false;
  while (!told && Clock::now() < deadline) {
    {
      std::lock_guard lock(asked->mu);
      told = std::find(asked->addresses.begin(), asked->addresses.end(), loopback) !=
             asked->addresses.end();
    }
    if (!told) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(told) << "the filter never heard of the viewer's address";
  // A pair is not required: when none is selected in time, this part is skipped and the test rests
  // on `told`.
  if (link.events->Wait([&] { return link.events->pair.has_value(); })) {
    std::lock_guard lock(link.events->mu);
    EXPECT_EQ(link.events->pair->remote.type, "prflx");
    EXPECT_EQ(link.events->pair->remote.address, "127.0.0.1");
  }
}

// An offer's own candidate lines go to libnice only when the remote filter
// allows their address.
TEST_F(GstPeerTest, AnOffersOwnCandidatesPassTheRemoteFilter) {
  Link link;
  // Atomic, so the filter may count from whichever thread calls it.
  auto asked = std::make_shared<std::atomic<int>>(0);
  Settings settings = LoopbackSettings();
  settings.remote_filter = [asked](std::span<const std::uint8_t>) {
    asked->fetch_add(1);
    return false;
  };
  // The offer is made and changed by hand, and Answer is not used: no handlers are needed, because
  // the test ends with SetRemoteOffer.
  link.offerer = std::make_unique<testing::Offerer>(kH264Caps);
  std::string offer = link.offerer->CreateOffer();
  ASSERT_FALSE(offer.empty());
  // Candidate lines belong to a media section, so they go in right after the first "m=" line.
  const std::size_t media = offer.find("m=");
  ASSERT_NE(media, std::string::npos);
  const std::size_t line_end = offer.find("\r\n", media);
  // The 2 skips the "\r\n" of the "m=" line, so the new text starts on a line of its own.
  offer.insert(line_end + 2,
               "a=candidate:1 1 UDP 2122260223 203.0.113.5 9 typ host\r\n"
               "a=candidate:2 1 UDP 2122260223 abc.local 9 typ host\r\n");
  auto peer = api_->NewPeerConnection(settings);
  ASSERT_TRUE(peer) << peer.error().Message();
  link.peer = std::move(*peer);
  ASSERT_TRUE(link.peer->SetRemoteOffer(offer));
  // Read right after SetRemoteOffer, so the filter must have been asked within that call. A count
  // of 1 from two added lines also shows that the offer brought no other address.
  EXPECT_EQ(asked->load(), 1);  // 203.0.113.5 asked and refused; the mDNS name never asked
}

// The DTLS elements left alone share one certificate per process; each
// connection must show its own.
TEST_F(GstPeerTest, EachConnectionShowsACertificateOfItsOwn) {
  // Both links stay up together, so the two certificates are in use at the same time.
  Link first;
  Link second;
  ASSERT_NO_FATAL_FAILURE(Connect(first));
  ASSERT_NO_FATAL_FAILURE(Connect(second));
  const auto first_lines = SdpFingerprints(first.answer);
  const auto second_lines = SdpFingerprints(second.answer);
  ASSERT_FALSE(first_lines.empty()) << first.answer;
  ASSERT_FALSE(second_lines.empty()) << second.answer;
  EXPECT_NE(first_lines.front(), second_lines.front());
  // What the stack does alone: the two test viewers are plain webrtcbins in
  // one process, and they show the same certificate.
  EXPECT_EQ(SdpFingerprints(first.offer).front(), SdpFingerprints(second.offer).front());
  // Each answer names the certificate its viewer was shown.
  for (Link* link : {&first, &second}) {
    // The viewer's channel opens only after the DTLS handshake, so from then on it has our
    // certificate to show.
    ASSERT_TRUE(link->offerer->WaitChannelOpen(kWait));
    const auto shown = CertificateFingerprint(link->offerer->PeerCertificatePem());
    ASSERT_TRUE(shown);
    // The fingerprint is put into an SDP line and parsed like the answer, so that both sides have
    // the same form when compared.
    EXPECT_EQ(SdpFingerprints(link->answer).front(),
              SdpFingerprints("a=fingerprint:" + *shown).front());
  }
}

TEST_F(GstPeerTest, AGivenCertificateIsTheOneShown) {
  const auto given = Generated();
  ASSERT_TRUE(given);
  Settings settings = LoopbackSettings();
  settings.certificate = given;
  Link link;
  ASSERT_NO_FATAL_FAILURE(Connect(link, kH264Caps, settings));
  const auto lines = SdpFingerprints(link.answer);
  ASSERT_FALSE(lines.empty()) << link.answer;
  // Every fingerprint line in the answer must name the given certificate, not just the first.
  for (const auto& line : lines) {
    EXPECT_EQ(line, SdpFingerprints("a=fingerprint:" + given->Fingerprint()).front())
        << link.answer;
  }
  // The viewer's handshake went through with it: its data channel opens.
  ASSERT_TRUE(link.offerer->WaitChannelOpen(kWait));
  EXPECT_EQ(CertificateFingerprint(link.offerer->PeerCertificatePem()), given->Fingerprint());
}

// The viewer's offer names a certificate; the viewer then shows the one it
// really holds in the DTLS handshake. Only when the two are one does our
// side connect and does anything pass.
TEST_F(GstPeerTest, TheViewerMustHoldTheCertificateItsOfferNames) {
  ASSERT_TRUE(keyframe_) << "the test picture testdata/keyframe_64x64.h264 cannot be read";
  const auto named = Generated();
  ASSERT_TRUE(named);
  struct Case {
    const char* name;
    bool another;  // the offer names `named`, not the viewer's own
  };
  for (const Case c : {Case{"the viewer's own certificate", false},
                       Case{"a certificate the viewer does not hold", true}}) {
    SCOPED_TRACE(c.name);
    Link link;
    // Made here so that Start finds it and uses the offer as changed below.
    link.offerer = std::make_unique<testing::Offerer>(kH264Caps);
    link.offer = link.offerer->CreateOffer();
    ASSERT_FALSE(link.offer.empty());
    // Only the copy given to our side changes. The viewer keeps its own description and
    // certificate, so the two disagree.
    if (c.another) link.offer = WithFingerprint(link.offer, named->Fingerprint());
    // Start and not Connect, which would fail the second case for not connecting.
    ASSERT_NO_FATAL_FAILURE(Start(link));
    if (!c.another) {
      EXPECT_TRUE(link.events->Wait([&] { return link.events->Saw(PeerState::kConnected); }));
      EXPECT_TRUE(link.offerer->WaitChannelOpen(kWait));
      EXPECT_TRUE(SendUntilReceived(link));
      continue;
    }
    EXPECT_TRUE(link.events->Wait([&] { return link.events->Saw(PeerState::kFailed); }))
        << "the connection did not fail";
    // Nothing passes afterwards: no access unit, no data channel.
    for (int attempt = 0; attempt < 10; ++attempt) {
      (void)link.peer->Video()->WriteSample(*keyframe_, 33ms);
      EXPECT_FALSE(link.offerer->WaitAccessUnit(100ms)) << "an access unit reached the viewer";
    }
    EXPECT_FALSE(link.offerer->WaitChannelOpen(500ms)) << "the viewer's data channel opened";
    std::lock_guard lock(link.events->mu);
    // Looks through the history: our side must not have been connected even for a moment before it
    // failed.
    EXPECT_FALSE(link.events->Saw(PeerState::kConnected));
    EXPECT_TRUE(link.events->channels.empty());
    EXPECT_TRUE(link.events->messages.empty());
  }
}

// Why the check above is ours: the viewer here is webrtcbin alone, and our
// answer names a certificate we do not hold. webrtcbin connects all the same.
TEST_F(GstPeerTest, WebrtcbinAloneDoesNotHoldThePeerToTheFingerprint) {
  ASSERT_TRUE(keyframe_) << "the test picture testdata/keyframe_64x64.h264 cannot be read";
  const auto named = Generated();
  ASSERT_TRUE(named);
  Link link;
  // The change is made on the way to the viewer. The offer stays as it was, so our own check has
  // nothing to object to and only the viewer's is tried.
  ASSERT_NO_FATAL_FAILURE(Start(
      link, kH264Caps, LoopbackSettings(),
      [&](const std::string& answer) { return WithFingerprint(answer, named->Fingerprint()); }));
  // The open channel stands for the viewer's side being connected, and the video for media passing
  // as well.
  EXPECT_TRUE(link.offerer->WaitChannelOpen(kWait));
  EXPECT_TRUE(SendUntilReceived(link));
}

// A renegotiation whose offer names another certificate than the one the
// viewer showed fails the connection.
TEST_F(GstPeerTest, ALaterOfferNamingAnotherCertificateFailsTheConnection) {
  const auto named = Generated();
  ASSERT_TRUE(named);
  Link link;
  // The viewer has to have shown its certificate first, so that the later offer has something to
  // disagree with.
  ASSERT_NO_FATAL_FAILURE(Connect(link));
  const auto offer = link.offerer->CreateOffer();
  ASSERT_FALSE(offer.empty());
  // A real second offer with only its fingerprint changed, so nothing else in it can be the reason
  // for the refusal.
  const auto set = link.peer->SetRemoteOffer(WithFingerprint(offer, named->Fingerprint()));
  ASSERT_FALSE(set);
  EXPECT_TRUE(core::Is(set.error(), ErrDtlsMismatch)) << set.error().Message();
  // The error alone is not enough: the running connection must end too, and its state handler must
  // hear of it.
  EXPECT_TRUE(link.events->Wait([&] { return link.events->Saw(PeerState::kFailed); }));
}

}  // namespace
}  // namespace ovrix::rtc
