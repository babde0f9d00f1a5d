// The records exchanged with the signalling server and the technician's
// viewer, and their JSON forms.
//
// Signal travels on the signalling connection, Control on the "input" data
// channel, Transfer on the "file" and "clipboard" data channels. Writers emit
// their keys in a fixed order and leave out the keys marked "omitted when
// empty" below when the field is empty; readers take keys in any letter case,
// ignore unknown keys and leave absent fields empty (see core/json.h).
#ifndef OVRIX_PROTOCOL_PROTOCOL_H_
#define OVRIX_PROTOCOL_PROTOCOL_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "passkey/passkey.h"

namespace ovrix::protocol {

// Picture quality modes ("auto", "sharper", "smoother") and stream states
// ("streaming", "locked", ...). Kept as text: a value this build does not know
// still travels unchanged.
using Quality = std::string;
using State = std::string;

// One ICE candidate, as the WebRTC RTCIceCandidateInit dictionary. Every key is
// always written; the optional ones as null when absent.
struct ICECandidate {
  std::string Candidate;
  std::optional<std::string> SDPMid;
  std::optional<std::uint16_t> SDPMLineIndex;
  std::optional<std::string> UsernameFragment;

  friend bool operator==(const ICECandidate&, const ICECandidate&) = default;
};

// One ICE server, as the WebRTC RTCIceServer dictionary. "urls" is always
// written; the others are omitted when empty.
struct ICEServer {
  std::vector<std::string> URLs;
  std::string Username;
  std::string Credential;
  std::string CredentialType;

  friend bool operator==(const ICEServer&, const ICEServer&) = default;
};

// A description of a device; every key always written.
struct DeviceInfo {
  std::string ID;
  std::string Host;
  std::string Edition;
  std::string Version;
  bool Unattended = false;

  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

// A signalling message. Only "type" is always written. The fields from
// ViewOnly on are carried for other peers; the agent neither sets nor reads them.
struct Signal {
  std::string Type;
  std::string Code;
  std::string Message;
  std::string SDP;
  std::optional<ICECandidate> Candidate;
  std::vector<ICEServer> ICE;
  std::string Technician;
  std::string Company;
  std::string Resume;
  std::string Viewer;
  bool LANOnly = false;
  std::vector<std::string> LANAllow;
  bool ViewOnly = false;
  std::string Request;
  std::string Nonce;
  std::string Fingerprint;
  std::string ViewerFP;
  std::string DeviceSig;
  std::string Ticket;
  std::optional<passkey::Assertion> Assertion;
  std::optional<passkey::SignedTrust> Trust;
  std::optional<DeviceInfo> Device;

  friend bool operator==(const Signal&, const Signal&) = default;
};

// One monitor in virtual-desktop pixels; "primary" is omitted when false.
struct Monitor {
  std::int64_t Index = 0;
  std::int64_t X = 0;
  std::int64_t Y = 0;
  std::int64_t W = 0;
  std::int64_t H = 0;
  bool Primary = false;

  friend bool operator==(const Monitor&, const Monitor&) = default;
};

// A rectangle; all four keys always written.
struct Rect {
  double X = 0;
  double Y = 0;
  double W = 0;
  double H = 0;

  friend bool operator==(const Rect&, const Rect&) = default;
};

// A control channel message. "t", "x", "y" and "monitor" are always written;
// every other key is omitted when empty.
struct Control {
  std::string T;
  double X = 0;
  double Y = 0;
  std::int64_t B = 0;
  bool D = false;
  std::int32_t DY = 0;
  std::uint16_t VK = 0;
  double TS = 0;
  std::int64_t Monitor = 0;
  std::int64_t Kbps = 0;  // carried; the agent neither sets nor reads it
  std::string Text;
  bool W = false;
  bool Show = false;
  protocol::Quality Quality;
  bool Testbuild = false;
  protocol::State State;
  std::vector<protocol::Monitor> Monitors;
  std::vector<Rect> Rects;

  friend bool operator==(const Control&, const Control&) = default;
};

// A file or clipboard channel message. "t" and "size" are always written.
struct Transfer {
  std::string T;
  std::string ID;
  std::string Name;
  std::int64_t Size = 0;
  std::string SHA256;
  std::string Msg;

  friend bool operator==(const Transfer&, const Transfer&) = default;
};

[[nodiscard]] std::string ToJSON(const Signal& s);
[[nodiscard]] std::string ToJSON(const Control& c);
[[nodiscard]] std::string ToJSON(const Transfer& t);
[[nodiscard]] std::string ToJSON(const Monitor& m);
[[nodiscard]] std::string ToJSON(const Rect& r);
[[nodiscard]] std::string ToJSON(const DeviceInfo& d);

// Each reader fails with a "<record>: ..." error on a text that is not valid
// JSON for the record: not JSON at all, not an object, a value of the wrong
// type, or an integer outside its field's width.
[[nodiscard]] core::Result<Signal> ParseSignal(std::string_view text);
[[nodiscard]] core::Result<Control> ParseControl(std::string_view text);
[[nodiscard]] core::Result<Transfer> ParseTransfer(std::string_view text);
[[nodiscard]] core::Result<Monitor> ParseMonitor(std::string_view text);
[[nodiscard]] core::Result<Rect> ParseRect(std::string_view text);
[[nodiscard]] core::Result<DeviceInfo> ParseDeviceInfo(std::string_view text);

}  // namespace ovrix::protocol

#endif  // OVRIX_PROTOCOL_PROTOCOL_H_
