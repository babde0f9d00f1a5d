/*
 * Writes signalling, control and transfer records as JSON text and reads them back. For each
 * record one function builds a Json object, and a matching Read function lists the same keys with
 * a reader bound to each field; the two must be changed together. ToJSON dumps the built object,
 * and the public Parse functions share one template that parses the text and fills a fresh record.
 * Many fields are left out at their default value, while some keys are written regardless.
 */
#include "protocol/protocol.h"

#include <utility>

#include "core/json.h"

namespace ovrix::protocol {

using core::Json;
using core::Status;

namespace {

// Sets key to value unless value is empty.
template <typename T>
void PutUnlessEmpty(Json& j, const char* key, const T& value) {
  // T{} is "" for a text, false, 0 or an empty list, so a field set to that value looks the same
  // on the wire as one never set.
  if (value != T{}) j[key] = value;
}

void PutNumberUnlessZero(Json& j, const char* key, double value) {
  if (value != 0) j[key] = core::NumberValue(value);
}

Json OptionalToJSON(const auto& value) {
  // Tests presence, not content: an optional holding 0 or "" is written as that value, and only an
  // empty one becomes null.
  if (!value) return nullptr;
  return *value;
}

Json CandidateToJSON(const ICECandidate& c) {
  // All four keys are written, with null for an unset optional, in the shape of WebRTC's
  // RTCIceCandidateInit. The reader's Optional functions match this, so no index is not mistaken
  // for index 0.
  Json j = Json::object();
  j["candidate"] = c.Candidate;
  j["sdpMid"] = OptionalToJSON(c.SDPMid);
  j["sdpMLineIndex"] = OptionalToJSON(c.SDPMLineIndex);
  j["usernameFragment"] = OptionalToJSON(c.UsernameFragment);
  return j;
}

Status ReadCandidate(const Json& j, ICECandidate& c) {
  return core::ReadFields(j, "candidate",
                          {{"candidate", core::Text(c.Candidate)},
                           {"sdpMid", core::OptionalText(c.SDPMid)},
                           {"sdpMLineIndex", core::OptionalUint16(c.SDPMLineIndex)},
                           {"usernameFragment", core::OptionalText(c.UsernameFragment)}});
}

Json ServerToJSON(const ICEServer& s) {
  Json j = Json::object();
  // Written even when the list is empty; the texts after it are not, so a server without a login
  // has just "urls".
  j["urls"] = s.URLs;
  PutUnlessEmpty(j, "username", s.Username);
  PutUnlessEmpty(j, "credential", s.Credential);
  PutUnlessEmpty(j, "credentialType", s.CredentialType);
  return j;
}

Status ReadServer(const Json& j, ICEServer& s) {
  return core::ReadFields(j, "ice server",
                          {{"urls", core::TextList(s.URLs)},
                           {"username", core::Text(s.Username)},
                           {"credential", core::Text(s.Credential)},
                           {"credentialType", core::Text(s.CredentialType)}});
}

Json DeviceToJSON(const DeviceInfo& d) {
  Json j = Json::object();
  j["id"] = d.ID;
  j["host"] = d.Host;
  j["edition"] = d.Edition;
  j["version"] = d.Version;
  j["unattended"] = d.Unattended;
  return j;
}

Status ReadDevice(const Json& j, DeviceInfo& d) {
  return core::ReadFields(j, "device info",
                          {{"id", core::Text(d.ID)},
                           {"host", core::Text(d.Host)},
                           {"edition", core::Text(d.Edition)},
                           {"version", core::Text(d.Version)},
                           {"unattended", core::Bool(d.Unattended)}});
}

Json SignalToJSON(const Signal& s) {
  Json j = Json::object();
  j["type"] = s.Type;
  PutUnlessEmpty(j, "code", s.Code);
  PutUnlessEmpty(j, "message", s.Message);
  PutUnlessEmpty(j, "sdp", s.SDP);
  // Presence decides here, not content: a candidate with an empty text is still written as an
  // object. The same holds for the assertion, trust and device below.
  if (s.Candidate) j["candidate"] = CandidateToJSON(*s.Candidate);
  if (!s.ICE.empty()) {
    // The reference into j is used only inside this block, before another key is added, because an
    // insertion may move the values an object holds.
    Json& ice = j["ice"] = Json::array();
    for (const ICEServer& server : s.ICE)
      ice.push_back(ServerToJSON(server));
  }
  PutUnlessEmpty(j, "technician", s.Technician);
  PutUnlessEmpty(j, "company", s.Company);
  PutUnlessEmpty(j, "resume", s.Resume);
  PutUnlessEmpty(j, "viewer", s.Viewer);
  PutUnlessEmpty(j, "lanOnly", s.LANOnly);
  PutUnlessEmpty(j, "lanAllow", s.LANAllow);
  PutUnlessEmpty(j, "viewOnly", s.ViewOnly);
  PutUnlessEmpty(j, "request", s.Request);
  PutUnlessEmpty(j, "nonce", s.Nonce);
  PutUnlessEmpty(j, "fingerprint", s.Fingerprint);
  PutUnlessEmpty(j, "viewerFP", s.ViewerFP);
  PutUnlessEmpty(j, "deviceSig", s.DeviceSig);
  PutUnlessEmpty(j, "ticket", s.Ticket);
  if (s.Assertion) j["assertion"] = passkey::AssertionToJSON(*s.Assertion);
  if (s.Trust) j["trust"] = passkey::SignedTrustToJSON(*s.Trust);
  if (s.Device) j["device"] = DeviceToJSON(*s.Device);
  return j;
}

Status ReadSignal(const Json& j, Signal& s) {
  // The readers write straight into s, so a failure can leave it partly filled; Parse below hides
  // that by reading into a record of its own. Nested records go to their own Read function.
  return core::ReadFields(
      j, "signal",
      {{"type", core::Text(s.Type)},
       {"code", core::Text(s.Code)},
       {"message", core::Text(s.Message)},
       {"sdp", core::Text(s.SDP)},
       {"candidate", core::OptionalOf<ICECandidate>(s.Candidate, ReadCandidate)},
       {"ice", core::ListOf<ICEServer>(s.ICE, ReadServer)},
       {"technician", core::Text(s.Technician)},
       {"company", core::Text(s.Company)},
       {"resume", core::Text(s.Resume)},
       {"viewer", core::Text(s.Viewer)},
       {"lanOnly", core::Bool(s.LANOnly)},
       {"lanAllow", core::TextList(s.LANAllow)},
       {"viewOnly", core::Bool(s.ViewOnly)},
       {"request", core::Text(s.Request)},
       {"nonce", core::Text(s.Nonce)},
       {"fingerprint", core::Text(s.Fingerprint)},
       {"viewerFP", core::Text(s.ViewerFP)},
       {"deviceSig", core::Text(s.DeviceSig)},
       {"ticket", core::Text(s.Ticket)},
       {"assertion", core::OptionalOf<passkey::Assertion>(s.Assertion, passkey::ReadAssertion)},
       {"trust", core::OptionalOf<passkey::SignedTrust>(s.Trust, passkey::ReadSignedTrust)},
       {"device", core::OptionalOf<DeviceInfo>(s.Device, ReadDevice)}});
}

Json MonitorToJSON(const Monitor& m) {
  Json j = Json::object();
  // Index and coordinates are written even at 0, an ordinary value for them; only "primary" is
  // dropped, when false.
  j["index"] = m.Index;
  j["x"] = m.X;
  j["y"] = m.Y;
  j["w"] = m.W;
  j["h"] = m.H;
  PutUnlessEmpty(j, "primary", m.Primary);
  return j;
}

Status ReadMonitor(const Json& j, Monitor& m) {
  return core::ReadFields(j, "monitor",
                          {{"index", core::Int(m.Index)},
                           {"x", core::Int(m.X)},
                           {"y", core::Int(m.Y)},
                           {"w", core::Int(m.W)},
                           {"h", core::Int(m.H)},
                           {"primary", core::Bool(m.Primary)}});
}

Json RectToJSON(const Rect& r) {
  Json j = Json::object();
  // Rect values go through NumberValue, unlike the plain integers of a Monitor; ReadRect takes
  // them back with Number.
  j["x"] = core::NumberValue(r.X);
  j["y"] = core::NumberValue(r.Y);
  j["w"] = core::NumberValue(r.W);
  j["h"] = core::NumberValue(r.H);
  return j;
}

Status ReadRect(const Json& j, Rect& r) {
  return core::ReadFields(j, "rect",
                          {{"x", core::Number(r.X)},
                           {"y", core::Number(r.Y)},
                           {"w", core::Number(r.W)},
                           {"h", core::Number(r.H)}});
}

Json ControlToJSON(const Control& c) {
  Json j = Json::object();
  // T, X, Y and Monitor are written in each control message, zeros included. The other fields
  // appear only when they differ from their type's default: with D false there is no "d" at all,
  // and with B 0 no "b".
  j["t"] = c.T;
  j["x"] = core::NumberValue(c.X);
  j["y"] = core::NumberValue(c.Y);
  PutUnlessEmpty(j, "b", c.B);
  PutUnlessEmpty(j, "d", c.D);
  PutUnlessEmpty(j, "dy", c.DY);
  PutUnlessEmpty(j, "vk", c.VK);
  PutNumberUnlessZero(j, "ts", c.TS);
  j["monitor"] = c.Monitor;
  PutUnlessEmpty(j, "kbps", c.Kbps);
  PutUnlessEmpty(j, "text", c.Text);
  PutUnlessEmpty(j, "w", c.W);
  PutUnlessEmpty(j, "show", c.Show);
  PutUnlessEmpty(j, "quality", c.Quality);
  PutUnlessEmpty(j, "testbuild", c.Testbuild);
  PutUnlessEmpty(j, "state", c.State);
  // An empty list leaves no key; assigning Json::array() without this test would write [].
  if (!c.Monitors.empty()) {
    Json& monitors = j["monitors"] = Json::array();
    for (const Monitor& m : c.Monitors)
      monitors.push_back(MonitorToJSON(m));
  }
  if (!c.Rects.empty()) {
    Json& rects = j["rects"] = Json::array();
    for (const Rect& r : c.Rects)
      rects.push_back(RectToJSON(r));
  }
  return j;
}

Status ReadControl(const Json& j, Control& c) {
  // Each reader must suit the type of the field it fills: DY goes through Int32 and VK through
  // Uint16, while B, Monitor and Kbps use Int. A field that changes type needs its reader changed
  // too.
  return core::ReadFields(j, "control",
                          {{"t", core::Text(c.T)},
                           {"x", core::Number(c.X)},
                           {"y", core::Number(c.Y)},
                           {"b", core::Int(c.B)},
                           {"d", core::Bool(c.D)},
                           {"dy", core::Int32(c.DY)},
                           {"vk", core::Uint16(c.VK)},
                           {"ts", core::Number(c.TS)},
                           {"monitor", core::Int(c.Monitor)},
                           {"kbps", core::Int(c.Kbps)},
                           {"text", core::Text(c.Text)},
                           {"w", core::Bool(c.W)},
                           {"show", core::Bool(c.Show)},
                           {"quality", core::Text(c.Quality)},
                           {"testbuild", core::Bool(c.Testbuild)},
                           {"state", core::Text(c.State)},
                           {"monitors", core::ListOf<Monitor>(c.Monitors, ReadMonitor)},
                           {"rects", core::ListOf<Rect>(c.Rects, ReadRect)}});
}

Json TransferToJSON(const Transfer& t) {
  Json j = Json::object();
  j["t"] = t.T;
  PutUnlessEmpty(j, "id", t.ID);
  PutUnlessEmpty(j, "name", t.Name);
  // Written even at 0, unlike the empty texts around it, so each transfer message carries a
  // "size".
  j["size"] = t.Size;
  PutUnlessEmpty(j, "sha256", t.SHA256);
  PutUnlessEmpty(j, "msg", t.Msg);
  return j;
}

Status ReadTransfer(const Json& j, Transfer& t) {
  return core::ReadFields(j, "transfer",
                          {{"t", core::Text(t.T)},
                           {"id", core::Text(t.ID)},
                           {"name", core::Text(t.Name)},
                           {"size", core::Int(t.Size)},
                           {"sha256", core::Text(t.SHA256)},
                           {"msg", core::Text(t.Msg)}});
}

// Parses text as JSON and reads it as one record of type T.
template <typename T>
core::Result<T> Parse(std::string_view text, std::string_view what,
                      Status (*read)(const Json&, T&)) {
  // Two stages can fail: text that is not JSON stops here, while well-formed JSON of the wrong
  // shape is turned down by read.
  core::Result<Json> j = core::ParseJSON(text, what);
  if (!j) return core::Fail(j.error());
  // Value-initialised, so a field that read does not touch holds a defined value. The record
  // reaches the caller only if read succeeds.
  T record{};
  if (Status s = read(*j, record); !s) return core::Fail(s.error());
  return record;
}

}  // namespace

std::string ToJSON(const Signal& s) {
  return core::Dump(SignalToJSON(s));
}
std::string ToJSON(const Control& c) {
  return core::Dump(ControlToJSON(c));
}
std::string ToJSON(const Transfer& t) {
  return core::Dump(TransferToJSON(t));
}
std::string ToJSON(const Monitor& m) {
  return core::Dump(MonitorToJSON(m));
}
std::string ToJSON(const Rect& r) {
  return core::Dump(RectToJSON(r));
}
std::string ToJSON(const DeviceInfo& d) {
  return core::Dump(DeviceToJSON(d));
}

core::Result<Signal> ParseSignal(std::string_view text) {
  // The template argument must match the record type of the Read function. The name is the one
  // ReadSignal gives to ReadFields, so both stages speak of the same record; the five functions
  // below keep to this too.
  return Parse<Signal>(text, "signal", ReadSignal);
}
core::Result<Control> ParseControl(std::string_view text) {
  return Parse<Control>(text, "control", ReadControl);
}
core::Result<Transfer> ParseTransfer(std::string_view text) {
  return Parse<Transfer>(text, "transfer", ReadTransfer);
}
core::Result<Monitor> ParseMonitor(std::string_view text) {
  return Parse<Monitor>(text, "monitor", ReadMonitor);
}
core::Result<Rect> ParseRect(std::string_view text) {
  return Parse<Rect>(text, "rect", ReadRect);
}
core::Result<DeviceInfo> ParseDeviceInfo(std::string_view text) {
  return Parse<DeviceInfo>(text, "device info", ReadDevice);
}

}  // namespace ovrix::protocol
