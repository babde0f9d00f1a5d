// The WebRTC stack as the session sees it: a factory of peer connections, the
// connection with its callbacks, the viewer's data channels, the video track
// that takes whole H.264 access units, and the reader of the viewer's RTCP.
//
// The session never sees the stack behind it. Callbacks arrive on the stack's
// own threads: they must not block and must not call back into the same
// connection synchronously (post to another thread instead). Handlers are set
// before the connection is used and are not replaced afterwards.
#ifndef OVRIX_RTC_RTC_H_
#define OVRIX_RTC_RTC_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace ovrix::rtc {

// Connection states, named as the WebRTC standard names them.
enum class PeerState { kNew, kConnecting, kConnected, kDisconnected, kFailed, kClosed };
[[nodiscard]] std::string_view StateName(PeerState state);

// An ICE candidate in the standard's RTCIceCandidateInit form.
struct CandidateInit {
  std::string candidate;  // "candidate:..." line without "a="
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;

  friend bool operator==(const CandidateInit&, const CandidateInit&) = default;
};

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

// One end of a candidate pair.
struct Candidate {
  std::string type;     // "host", "srflx", "prflx", "relay"
  std::string address;  // IP address as text, or a name the stack could not resolve
  std::uint16_t port = 0;
};

struct CandidatePair {
  Candidate local;
  Candidate remote;
};

// Decides whether an address (4 or 16 raw bytes) may be used.
using AddressFilter = std::function<bool(std::span<const std::uint8_t> address)>;

// A DTLS certificate with its private key, as the connection shows it to the
// viewer: an ECDSA P-256 key and a self-signed certificate, as browsers make
// them. Immutable; shared between threads freely. The key leaves the object
// only as the PEM that the stack is handed, and nothing here prints it.
class Certificate {
 public:
  // How long a generated certificate is valid, counted from an hour ago.
  static constexpr std::chrono::hours kValidity{24 * 30};

  // A new key and a certificate for it.
  [[nodiscard]] static core::Result<std::shared_ptr<const Certificate>> Generate();
  // From PEM text holding one certificate and its private key, in either
  // order. Fails unless the key belongs to the certificate.
  [[nodiscard]] static core::Result<std::shared_ptr<const Certificate>> FromPem(
      std::string_view pem);

  struct Private {};  // Generate and FromPem are the ways to make one
  Certificate(Private, std::string certificate_pem, std::string key_pem, std::string fingerprint);
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  // The SHA-256 fingerprint as SDP's "a=fingerprint:" writes it:
  // "sha-256 AB:CD:..." in upper-case hex.
  [[nodiscard]] const std::string& Fingerprint() const { return fingerprint_; }
  // The certificate alone, PEM.
  [[nodiscard]] const std::string& CertificatePem() const { return certificate_pem_; }
  // The private key, PEM: for the stack's DTLS, never for a log.
  [[nodiscard]] const std::string& PrivateKeyPem() const { return key_pem_; }

 private:
  std::string certificate_pem_;
  std::string key_pem_;
  std::string fingerprint_;
};

// Settings of one peer connection.
struct Settings {
  std::vector<IceServer> ice_servers;
  AddressFilter local_filter;   // unset: every local address is gathered
  AddressFilter remote_filter;  // unset: every remote address is used
  bool multicast_dns = true;    // off: host candidates carry their real addresses
  // The connection's DTLS certificate; unset: a new one for this connection.
  std::shared_ptr<const Certificate> certificate;
};

// Sending on a data channel that is not open (any more): the message is lost,
// and there is nothing to report, the channel's close says it all.
inline const core::Error& ErrChannelClosed = core::Sentinel("rtc: the data channel is not open");

// The certificate the viewer showed in the DTLS handshake is not the one its
// offer's "a=fingerprint:" lines name: the connection is refused ("failed").
inline const core::Error& ErrDtlsMismatch =
    core::Sentinel("rtc: the dtls certificate does not match the offer's fingerprint");

// A data channel the viewer opened.
class DataChannel {
 public:
  // The largest message the stack sends in one piece.
  static constexpr std::size_t kMaxMessage = 64 * 1024;

  virtual ~DataChannel() = default;
  [[nodiscard]] virtual const std::string& Label() const = 0;
  virtual void OnOpen(std::function<void()> handler) = 0;
  virtual void OnMessage(
      std::function<void(std::span<const std::uint8_t> data, bool text)> handler) = 0;
  virtual void OnClose(std::function<void()> handler) = 0;
  // Bytes queued for sending and not yet handed to the network.
  [[nodiscard]] virtual std::uint64_t BufferedAmount() const = 0;
  // Binary and text messages; larger than kMaxMessage is an error, and so
  // is a channel that is not open (ErrChannelClosed).
  [[nodiscard]] virtual core::Status Send(std::span<const std::uint8_t> data) = 0;
  [[nodiscard]] virtual core::Status SendText(std::string_view text) = 0;
  virtual void Close() = 0;
};

// The agent's video track: whole Annex B access units, each with how long it
// is shown; the track packetises them itself.
class VideoTrack {
 public:
  virtual ~VideoTrack() = default;
  [[nodiscard]] virtual core::Status WriteSample(std::span<const std::uint8_t> access_unit,
                                                 std::chrono::nanoseconds duration) = 0;
};

// What the viewer's RTCP for the video track says, as far as the agent cares.
struct RtcpPacket {
  enum class Kind { kReceiverReport, kPictureLoss, kFullIntraRequest, kOther };
  Kind kind = Kind::kOther;
  std::vector<std::uint8_t> fraction_lost;  // receiver reports: one per report block, in order
};

class RtcpReader {
 public:
  virtual ~RtcpReader() = default;
  // The next batch of packets, as they arrived; blocks until there is one.
  // Fails once the connection is closing.
  [[nodiscard]] virtual core::Result<std::vector<RtcpPacket>> Read() = 0;
};

// The viewer is held to the "a=fingerprint:" lines of its offer: a DTLS
// handshake with any other certificate fails the connection ("failed", never
// "connected"), and nothing of ours or the viewer's passes it afterwards.
class PeerConnection {
 public:
  virtual ~PeerConnection() = default;

  // A local candidate, or nullopt once gathering has completed.
  virtual void OnLocalCandidate(std::function<void(std::optional<CandidateInit>)> handler) = 0;
  virtual void OnStateChange(std::function<void(PeerState)> handler) = 0;
  // The handler sets the channel's handlers before it returns; the messages
  // of a channel left without a message handler are dropped.
  virtual void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> handler) = 0;
  virtual void OnSelectedPairChange(std::function<void(const CandidatePair&)> handler) = 0;

  // The track, made once with the connection and added by AddVideoTrack.
  [[nodiscard]] virtual std::shared_ptr<VideoTrack> Video() = 0;
  [[nodiscard]] virtual core::Status SetRemoteOffer(const std::string& sdp) = 0;
  // Adds the video track to the connection; returns the reader of the RTCP
  // the viewer sends for it.
  [[nodiscard]] virtual core::Result<std::shared_ptr<RtcpReader>> AddVideoTrack() = 0;
  [[nodiscard]] virtual core::Result<std::string> CreateAnswer() = 0;
  [[nodiscard]] virtual core::Status SetLocalAnswer(const std::string& sdp) = 0;
  [[nodiscard]] virtual core::Status AddRemoteCandidate(const CandidateInit& candidate) = 0;
  [[nodiscard]] virtual std::optional<CandidatePair> SelectedPair() = 0;
  // Ends the connection; may block, so callers run it off the event loop.
  [[nodiscard]] virtual core::Status Close() = 0;
};

// The factory of peer connections, with the codec settings of the agent: one
// H.264 codec, payload type 102 by default, "level-asymmetry-allowed=1;
// packetization-mode=1;profile-level-id=42e028", feedback goog-remb, ccm fir,
// nack and nack pli, NACK and retransmission negotiated.
class API {
 public:
  virtual ~API() = default;
  [[nodiscard]] virtual core::Result<std::unique_ptr<PeerConnection>> NewPeerConnection(
      const Settings& settings) = 0;
};

}  // namespace ovrix::rtc

#endif  // OVRIX_RTC_RTC_H_
