#include "protocol/protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace ovrix::protocol {
namespace {

TEST(SignalJSONTest, WritesListedKeysInOrderAndOmitsEmptyOnes) {
  EXPECT_EQ(ToJSON(Signal{.Type = "leave"}), R"({"type":"leave"})");
  EXPECT_EQ(ToJSON(Signal{}), R"({"type":""})");

  Signal candidate{.Type = "candidate",
                   .Candidate = ICECandidate{.Candidate = "candidate:1 1 udp"}};
  candidate.Viewer = "v1";
  EXPECT_EQ(ToJSON(candidate),
            R"({"type":"candidate","candidate":{"candidate":"candidate:1 1 udp","sdpMid":null,)"
            R"("sdpMLineIndex":null,"usernameFragment":null},"viewer":"v1"})");

  Signal full;
  full.Type = "peer-joined";
  full.Code = "123456789";
  full.Message = "m";
  full.SDP = "v=0";
  full.Candidate = ICECandidate{"c", "0", 0, "u"};
  full.ICE = {ICEServer{.URLs = {"stun:a"}}, ICEServer{{"turn:b"}, "user", "pw", "password"}};
  full.Technician = "Ann";
  full.Company = "Co";
  full.Resume = "r";
  full.Viewer = "v";
  full.LANOnly = true;
  full.LANAllow = {"10.0.0.0/8"};
  full.ViewOnly = true;
  full.Request = "q";
  full.Nonce = "n";
  full.Fingerprint = "f";
  full.ViewerFP = "vf";
  full.DeviceSig = "ds";
  full.Ticket = "t";
  full.Assertion = passkey::Assertion{{1}, {2}, {3}, {4}};
  full.Trust = passkey::SignedTrust{{'h', 'i'}, {}};
  full.Device = DeviceInfo{};
  EXPECT_EQ(
      ToJSON(full),
      R"({"type":"peer-joined","code":"123456789","message":"m","sdp":"v=0",)"
      R"("candidate":{"candidate":"c","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":"u"},)"
      R"("ice":[{"urls":["stun:a"]},{"urls":["turn:b"],"username":"user","credential":"pw",)"
      R"("credentialType":"password"}],"technician":"Ann","company":"Co","resume":"r",)"
      R"("viewer":"v","lanOnly":true,"lanAllow":["10.0.0.0/8"],"viewOnly":true,"request":"q",)"
      R"("nonce":"n","fingerprint":"f","viewerFP":"vf","deviceSig":"ds","ticket":"t",)"
      R"("assertion":{"id":"AQ","authData":"Ag","clientData":"Aw","sig":"BA"},)"
      R"("trust":{"doc":"aGk=","by":{"id":"","authData":"","clientData":"","sig":""}},)"
      R"("device":{"id":"","host":"","edition":"","version":"","unattended":false}})");

  const core::Result<Signal> back = ParseSignal(ToJSON(full));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, full);
}

TEST(SignalJSONTest, ReadsLeniently) {
  const core::Result<Signal> s = ParseSignal(
      R"({"TYPE":"hello","Code":"123","resume":null,"extra":{"deep":[1,2]},"unknownType":1,)"
      R"("lanallow":["a","b"],"LANONLY":true,"Viewer":"first","viewer":"second"})");
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->Type, "hello");
  EXPECT_EQ(s->Code, "123");
  EXPECT_EQ(s->Resume, "");
  EXPECT_TRUE(s->LANOnly);
  EXPECT_EQ(s->LANAllow, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s->Viewer, "second");  // the last spelling wins
  EXPECT_FALSE(s->Candidate.has_value());

  const core::Result<Signal> odd = ParseSignal(R"({"type":"something-new"})");
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(odd->Type, "something-new");
}

// A name cut by UTF-16 units, or bytes that are not UTF-8, cost the one
// string its broken part (U+FFFD), never the whole message.
TEST(SignalJSONTest, ReadsBrokenTextsWithReplacementCharacters) {
  struct Case {
    const char* what;
    std::string text;  // the JSON text of "technician"
    std::string want;
  };
  const Case cases[] = {
      {"lone high surrogate at the end", R"("Bob \ud83d")", "Bob \uFFFD"},
      {"lone high surrogate before text", R"("\ud83dBob")", "\uFFFDBob"},
      {"lone low surrogate", R"("a\ude00b")", "a\uFFFDb"},
      {"two high surrogates, then a pair", R"("\ud83d\ud83d\ud83d\ude00")",
       "\uFFFD\uFFFD\U0001F600"},
      {"a pair is kept", R"("\uD83D\uDE00")", "\U0001F600"},
      {"escaped backslash before u is text", R"("\\ud83d")", "\\ud83d"},
      {"invalid byte", "\"a\xff" "b\"", "a\uFFFDb"},
      {"cut sequence at the end", "\"ok\xe2\x82\"", "ok\uFFFD\uFFFD"},
      {"encoded surrogate", "\"\xed\xa0\xbd\"", "\uFFFD\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) {
    const core::Result<Signal> s =
        ParseSignal(R"({"type":"peer-joined","technician":)" + c.text + R"(,"viewer":"v1"})");
    ASSERT_TRUE(s.has_value()) << c.what << ": " << s.error().Message();
    EXPECT_EQ(s->Technician, c.want) << c.what;
    EXPECT_EQ(s->Type, "peer-joined") << c.what;
    EXPECT_EQ(s->Viewer, "v1") << c.what;
  }
  // Still refused: what is broken outside strings.
  EXPECT_FALSE(ParseSignal("{\"type\":\"a\"}\xff"));
  EXPECT_FALSE(ParseSignal(R"({"type":"\ud83d)"));
}

TEST(ControlJSONTest, AlwaysCarriesPositionAndMonitor) {
  EXPECT_EQ(ToJSON(Control{.T = "ping"}), R"({"t":"ping","x":0,"y":0,"monitor":0})");

  Control c{.T = "mouse",
            .X = 0.25,
            .Y = 1,
            .B = 2,
            .D = true,
            .DY = -120,
            .VK = 0xA5,
            .TS = 1712.5,
            .Monitor = 1,
            .Kbps = 900,
            .Text = "hi",
            .W = true,
            .Show = true,
            .Quality = "sharper",
            .Testbuild = true,
            .State = "streaming"};
  c.Monitors = {Monitor{0, 0, 0, 1920, 1080, true}, Monitor{1, -1280, 0, 1280, 1024, false}};
  c.Rects = {Rect{0.5, 0.25, 10, 20.75}};
  EXPECT_EQ(ToJSON(c),
            R"({"t":"mouse","x":0.25,"y":1,"b":2,"d":true,"dy":-120,"vk":165,"ts":1712.5,)"
            R"("monitor":1,"kbps":900,"text":"hi","w":true,"show":true,"quality":"sharper",)"
            R"("testbuild":true,"state":"streaming","monitors":[{"index":0,"x":0,"y":0,"w":1920,)"
            R"("h":1080,"primary":true},{"index":1,"x":-1280,"y":0,"w":1280,"h":1024}],)"
            R"("rects":[{"x":0.5,"y":0.25,"w":10,"h":20.75}]})");
  const core::Result<Control> back = ParseControl(ToJSON(c));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, c);
}

TEST(TransferJSONTest, AlwaysCarriesSize) {
  EXPECT_EQ(ToJSON(Transfer{.T = "text"}), R"({"t":"text","size":0})");
  const Transfer t{"offer", "7", "a.txt", 12, "abcd", "ok"};
  EXPECT_EQ(ToJSON(t),
            R"({"t":"offer","id":"7","name":"a.txt","size":12,"sha256":"abcd","msg":"ok"})");
  EXPECT_EQ(ParseTransfer(ToJSON(t)).value(), t);
}

TEST(SmallRecordsJSONTest, WriteEveryKey) {
  EXPECT_EQ(ToJSON(Monitor{}), R"({"index":0,"x":0,"y":0,"w":0,"h":0})");
  EXPECT_EQ(ToJSON(Rect{}), R"({"x":0,"y":0,"w":0,"h":0})");
  EXPECT_EQ(ToJSON(DeviceInfo{"i", "h", "e", "v", true}),
            R"({"id":"i","host":"h","edition":"e","version":"v","unattended":true})");
  EXPECT_EQ(ParseDeviceInfo(R"({"ID":"i","unattended":true})").value(),
            (DeviceInfo{.ID = "i", .Unattended = true}));
  EXPECT_EQ(ParseMonitor(R"({"index":2,"W":5,"primary":true})").value(),
            (Monitor{.Index = 2, .W = 5, .Primary = true}));
  EXPECT_EQ(ParseRect(R"({"x":1,"h":2.5})").value(), (Rect{.X = 1, .H = 2.5}));
}

TEST(RecordJSONTest, RefusesWhatIsNotValidForTheRecord) {
  struct Case {
    const char* what;
    core::Result<bool> (*parse)(std::string_view);
    std::string_view text;
    std::string_view error;
  };
  const auto signal = [](std::string_view t) -> core::Result<bool> {
    auto r = ParseSignal(t);
    if (!r) return core::Fail(r.error());
    return true;
  };
  const auto control = [](std::string_view t) -> core::Result<bool> {
    auto r = ParseControl(t);
    if (!r) return core::Fail(r.error());
    return true;
  };
  const auto transfer = [](std::string_view t) -> core::Result<bool> {
    auto r = ParseTransfer(t);
    if (!r) return core::Fail(r.error());
    return true;
  };
  const Case cases[] = {
      {"not JSON", signal, "{\"type\":", "signal: not valid JSON"},
      {"empty text", signal, "", "signal: not valid JSON"},
      {"trailing data", signal, R"({"type":"a"} x)", "signal: not valid JSON"},
      {"a list", signal, R"(["hello"])", "signal: a list where an object belongs"},
      {"type of wrong type", signal, R"({"type":5})",
       R"(signal: "type": an integer where a text belongs)"},
      {"sdpMLineIndex too wide", signal, R"({"candidate":{"sdpMLineIndex":65536}})",
       R"(signal: "candidate": candidate: "sdpMLineIndex": 65536 is out of range)"},
      {"ice not a list", signal, R"({"ice":{"urls":[]}})", R"(signal: "ice": not a list)"},
      {"vk too wide", control, R"({"t":"key","vk":65536})",
       R"(control: "vk": 65536 is out of range)"},
      {"vk negative", control, R"({"vk":-1})", R"(control: "vk": -1 is out of range)"},
      {"dy too wide", control, R"({"dy":2147483648})",
       R"(control: "dy": 2147483648 is out of range)"},
      {"dy too low", control, R"({"dy":-2147483649})",
       R"(control: "dy": -2147483649 is out of range)"},
      {"fraction for integer", control, R"({"b":1.5})", R"(control: "b": 1.5 is not an integer)"},
      {"exponent for integer", control, R"({"monitor":1e3})",
       R"(control: "monitor": 1000.0 is not an integer)"},
      {"beyond int64", control, R"({"monitor":9223372036854775808})",
       R"(control: "monitor": 9223372036854775808 is out of range)"},
      {"text for number", control, R"({"x":"0.5"})",
       R"(control: "x": a text where a number belongs)"},
      {"bad monitor in list", control, R"({"monitors":[{"w":"wide"}]})",
       R"(control: "monitors": monitor: "w": a text where an integer belongs)"},
      {"size as text", transfer, R"({"t":"offer","size":"12"})",
       R"(transfer: "size": a text where an integer belongs)"},
  };
  for (const Case& c : cases) {
    const core::Result<bool> r = c.parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().Message(), c.error) << c.what;
  }
}

TEST(RecordJSONTest, IntegerWidthsAcceptTheirLimits) {
  const core::Result<Control> c = ParseControl(
      R"({"vk":65535,"dy":-2147483648,"monitor":-9223372036854775808,"b":9223372036854775807})");
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->VK, 65535);
  EXPECT_EQ(c->DY, INT32_MIN);
  EXPECT_EQ(c->Monitor, INT64_MIN);
  EXPECT_EQ(c->B, INT64_MAX);
}

}  // namespace
}  // namespace ovrix::protocol
