/*
 * Reads SDP text by splitting it into lines and fields, with no state kept between calls.
 * ParseMediaLines is the base: FindH264, FindExtmap and CheckAnswer each parse the text anew with
 * it and then search the attribute lines of one m-line. The index that FindH264 returns counts
 * m-lines of every kind, which is also how the other two read theirs. CandidateAddress and
 * AddressBytes work apart from this, on a single candidate line and a single address.
 */
#include "rtc/gst_sdp.h"

#include <gio/gio.h>

#include <charconv>
#include <memory>

namespace ovrix::rtc::gst {
namespace {

// Splitting on '\n' leaves the '\r' of a CRLF line ending in place; if it stayed, exact
// comparisons such as those in IsDirection would fail.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == ' '))
    text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ')
    text.remove_prefix(1);
  return text;
}

// The parts are views into text, which must outlive them. There is at least one part, even for
// empty text, and neighbouring separators give empty ones: "a;;b" yields "a", "" and "b".
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return parts;
}

std::optional<int> ParseInt(std::string_view text, int base = 10) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The whole text has to be a number: "102" passes, "102x" and empty text do not.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool IsDirection(std::string_view attribute) {
  return attribute == "sendrecv" || attribute == "sendonly" || attribute == "recvonly" ||
         attribute == "inactive";
}

// "a=<name>:<pt> <rest>" lines of one m-line, for one payload type.
std::optional<std::string_view> PayloadAttribute(const MediaLine& media, std::string_view name,
                                                 int payload_type) {
  // The closing space keeps payload type 10 from matching the line of 102. The result is a view
  // into media, so media must outlive it.
  const std::string prefix = std::string(name) + ":" + std::to_string(payload_type) + " ";
  for (const auto& line : media.lines) {
    if (line.starts_with(prefix)) return std::string_view(line).substr(prefix.size());
  }
  return std::nullopt;
}

// How well an offered H.264 format suits our constrained-baseline stream
// (profile_idc 0x42 with constraint_set0 and constraint_set1).
enum class Fit { kNone, kDecodes, kExact };

// profile-level-id as RFC 6184 (8.1, table 5) reads it, against what each
// decoder takes (H.264 A.2): the constrained-baseline sub-profile itself
// (0x42 with constraint_set1, 0x4d with constraint_set0, 0x58 with both) is
// exact; a Baseline decoder (0x42, or 0x58 with constraint_set0) and a Main
// decoder (0x4d) decode our stream as well. Other profiles are left out.
Fit ProfileFit(int idc, int iop) {
  const bool set0 = (iop & 0x80) != 0;
  const bool set1 = (iop & 0x40) != 0;
  switch (idc) {
    case 0x42:
      return set1 ? Fit::kExact : Fit::kDecodes;
    case 0x4d:
      return set0 ? Fit::kExact : Fit::kDecodes;
    case 0x58:
      if (set0 && set1) return Fit::kExact;
      return set0 ? Fit::kDecodes : Fit::kNone;
    default:
      return Fit::kNone;
  }
}

// Parameters may come in any order, so both findings are held until the end.
// "packetization-mode=1;profile-level-id=42e028" gives idc 0x42 and iop 0xe0, which has bit 0x40
// set: kExact. With 42001f the iop is 0, hence kDecodes. Without packetization-mode=1 either one
// ends as kNone.
Fit H264Fit(std::string_view fmtp) {
  bool mode1 = false;
  Fit fit = Fit::kNone;
  for (auto parameter : Split(fmtp, ';')) {
    parameter = Trim(parameter);
    const auto eq = parameter.find('=');
    if (eq == std::string_view::npos) continue;
    const auto key = parameter.substr(0, eq);
    const auto value = parameter.substr(eq + 1);
    if (key == "packetization-mode") mode1 = value == "1";
    if (key == "profile-level-id" && value.size() == 6) {
      const auto idc = ParseInt(value.substr(0, 2), 16);
      const auto iop = ParseInt(value.substr(2, 2), 16);
      // The last two digits, the level, need only parse as hex; their value does not affect the
      // fit.
      fit = idc && iop && ParseInt(value.substr(4, 2), 16) ? ProfileFit(*idc, *iop) : Fit::kNone;
    }
  }
  return mode1 ? fit : Fit::kNone;
}

}  // namespace

std::vector<MediaLine> ParseMediaLines(std::string_view sdp) {
  std::vector<MediaLine> media;
  std::string session_ufrag;
  for (auto raw : Split(sdp, '\n')) {
    const auto line = Trim(raw);
    if (line.starts_with("m=")) {
      MediaLine next;
      // In "m=video 9 ..." the space is at 7, so 5 characters are taken. With no space, npos - 2
      // still reaches the end of the line.
      next.kind = std::string(line.substr(2, line.find(' ') - 2));
      next.direction = "sendrecv";
      media.push_back(std::move(next));
      continue;
    }
    if (!line.starts_with("a=")) continue;
    const auto attribute = line.substr(2);
    // Attributes before the first m-line belong to the session; of these only the ICE fragment is
    // kept, for the m-lines that have none.
    if (media.empty()) {
      if (attribute.starts_with("ice-ufrag:")) session_ufrag = attribute.substr(10);
      continue;
    }
    auto& current = media.back();
    if (attribute.starts_with("mid:")) current.mid = attribute.substr(4);
    if (attribute.starts_with("ice-ufrag:")) current.ice_ufrag = attribute.substr(10);
    if (IsDirection(attribute)) current.direction = attribute;
    current.lines.emplace_back(attribute);
  }
  for (auto& line : media) {
    if (line.ice_ufrag.empty()) line.ice_ufrag = session_ufrag;
  }
  return media;
}

core::Result<H264Offer> FindH264(std::string_view offer_sdp) {
  const auto media = ParseMediaLines(offer_sdp);
  for (std::size_t index = 0; index < media.size(); ++index) {
    if (media[index].kind != "video") continue;
    std::optional<H264Offer> decodes;
    for (const auto& line : media[index].lines) {
      if (!line.starts_with("rtpmap:")) continue;
      const auto fields = Split(std::string_view(line).substr(7), ' ');
      if (fields.size() < 2 || fields[1] != "H264/90000") continue;
      const auto payload_type = ParseInt(fields[0]);
      if (!payload_type || *payload_type < 0 || *payload_type > 127) continue;
      const auto fmtp = PayloadAttribute(media[index], "fmtp", *payload_type);
      const Fit fit = fmtp ? H264Fit(*fmtp) : Fit::kNone;
      if (fit == Fit::kExact) return H264Offer{index, *payload_type};
      // The first such format is remembered while the search goes on for an exact one: with 42001f
      // on 102 and then 42e01f on 106, the result is 106.
      if (fit == Fit::kDecodes && !decodes) decodes = H264Offer{index, *payload_type};
    }
    if (decodes) return *decodes;
    break;  // only the first video m-line carries our track
  }
  return core::Fail(ErrNoH264);
}

std::optional<int> FindExtmap(std::string_view offer_sdp, std::size_t mline, std::string_view uri) {
  const auto media = ParseMediaLines(offer_sdp);
  if (mline >= media.size()) return std::nullopt;
  for (const auto& line : media[mline].lines) {
    if (!line.starts_with("extmap:")) continue;
    const auto fields = Split(std::string_view(line).substr(7), ' ');
    if (fields.size() < 2 || fields[1] != uri) continue;
    // The id may carry a direction: "5/recvonly".
    const auto id = ParseInt(fields[0].substr(0, fields[0].find('/')));
    // An id out of range does not end the search; a later line with the same URI may still match.
    if (id && *id >= 1 && *id <= 14) return *id;
  }
  return std::nullopt;
}

core::Status CheckAnswer(std::string_view answer_sdp, std::size_t mline, int payload_type) {
  const auto media = ParseMediaLines(answer_sdp);
  // An answer keeps the offer's m-lines in their order, so an index found in the offer names the
  // same line here.
  if (mline >= media.size()) {
    return core::Fail(core::Errorf("{} (no m-line {})", ErrBadAnswer, mline));
  }
  const auto& video = media[mline];
  if (video.direction != "sendonly" && video.direction != "sendrecv") {
    return core::Fail(core::Errorf("{} (the video m-line is {})", ErrBadAnswer, video.direction));
  }
  const auto rtpmap = PayloadAttribute(video, "rtpmap", payload_type);
  if (!rtpmap || !Trim(*rtpmap).starts_with("H264/90000")) {
    return core::Fail(
        core::Errorf("{} (no H264 rtpmap for payload type {})", ErrBadAnswer, payload_type));
  }
  return {};
}

std::optional<std::string> CandidateAddress(std::string_view candidate) {
  if (candidate.starts_with("a=")) candidate.remove_prefix(2);
  std::vector<std::string_view> fields;
  // Empty parts are dropped so that doubled spaces do not shift the address away from index 4.
  for (auto field : Split(Trim(candidate), ' ')) {
    if (!field.empty()) fields.push_back(field);
  }
  // candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type>
  if (fields.size() < 8 || !fields[0].starts_with("candidate:")) return std::nullopt;
  return std::string(fields[4]);
}

std::optional<std::vector<std::uint8_t>> AddressBytes(const std::string& address) {
  const std::unique_ptr<GInetAddress, void (*)(gpointer)> parsed(
      g_inet_address_new_from_string(address.c_str()), g_object_unref);
  if (!parsed) return std::nullopt;
  // The bytes belong to parsed, so they are copied into the vector before parsed is released.
  const auto* bytes = g_inet_address_to_bytes(parsed.get());
  return std::vector<std::uint8_t>(bytes, bytes + g_inet_address_get_native_size(parsed.get()));
}

}  // namespace ovrix::rtc::gst
