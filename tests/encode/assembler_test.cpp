#include "encode/assembler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "test_util.h"

namespace ovrix::encode {
namespace {

const std::string kSPS = "67 42 c0 1f da";
const std::string kSPS2 = "67 42 c0 28 8c";
const std::string kPPS = "68 ce 3c 80";
const std::string kPPS2 = "68 ee 06 f2";
const std::string kIDR = "65 88 84 21";
const std::string kSlice = "41 9a 02 10";
const std::string kAUD = "09 f0";
const std::string kSEI = "06 05 01 aa 80";

// Annex B text of the units, each after a start code of start_code bytes.
std::string annexB(std::initializer_list<std::string> units, int start_code = 4) {
  std::string out;
  for (const std::string& u : units)
    out += (start_code == 4 ? "00 00 00 01 " : "00 00 01 ") + u + " ";
  return out;
}

std::string lengthPrefixed(std::initializer_list<std::string> units) {
  std::string out;
  for (const std::string& u : units)
    out += Spaced(core::Bytes{0, 0, 0, static_cast<std::uint8_t>(Hex(u).size())}) + " " + u + " ";
  return out;
}

// An avcC record with one SPS and one PPS.
std::string avcC(const std::string& sps, const std::string& pps) {
  const auto entry = [](const std::string& u) {
    return Spaced(core::Bytes{0, static_cast<std::uint8_t>(Hex(u).size())}) + " " + u + " ";
  };
  return "01 42 c0 1f ff e1 " + entry(sps) + "01 " + entry(pps);
}

struct Step {
  std::string sample;
  std::string want;  // the access unit, when the call succeeds
  std::optional<core::Error> error = std::nullopt;
};

struct Scenario {
  std::string name;
  std::string header;  // the sequence header given first
  std::vector<Step> steps;
};

TEST(AssemblerTest, AccessUnits) {
  const core::Error no_sets = ErrKeyframeWithoutParameterSets;
  const Scenario scenarios[] = {
      {"IDR alone after an avcC sequence header",
       avcC(kSPS, kPPS),
       {{annexB({kIDR}), annexB({kSPS, kPPS, kIDR})}}},
      {"IDR alone after an Annex B sequence header",
       annexB({kSPS, kPPS}),
       {{annexB({kIDR}), annexB({kSPS, kPPS, kIDR})}}},
      {"IDR alone after a length-prefixed sequence header",
       lengthPrefixed({kSPS, kPPS}),
       {{annexB({kIDR}), annexB({kSPS, kPPS, kIDR})}}},
      {"parameter sets in a sample of their own, then every keyframe carries them",
       "",
       {{annexB({kSPS, kPPS}), ""},
        {annexB({kIDR}), annexB({kSPS, kPPS, kIDR})},
        {annexB({kSlice}), annexB({kSlice})},
        {annexB({kIDR}), annexB({kSPS, kPPS, kIDR})}}},
      {"keyframe with its own parameter sets keeps its order and loses its AUD",
       avcC(kSPS, kPPS),
       {{annexB({kAUD, kSPS2, kPPS2, kSEI, kIDR}), annexB({kSPS2, kPPS2, kSEI, kIDR})},
        {annexB({kIDR}), annexB({kSPS2, kPPS2, kIDR})}}},
      {"non-keyframes never get parameter sets",
       avcC(kSPS, kPPS),
       {{annexB({kAUD, kSlice}), annexB({kSlice})},
        {annexB({kSEI, kSlice, kSlice}), annexB({kSEI, kSlice, kSlice})}}},
      {"keyframe with its own SPS gets the stored PPS in front of it",
       avcC(kSPS, kPPS),
       {{annexB({kSPS2, kIDR}), annexB({kPPS, kSPS2, kIDR})}}},
      {"keyframe with its own PPS gets the stored SPS in front of it",
       avcC(kSPS, kPPS),
       {{annexB({kPPS2, kIDR}), annexB({kSPS, kPPS2, kIDR})}}},
      {"keyframe before any parameter set",
       "",
       {{annexB({kIDR}), "", no_sets}, {annexB({kSlice}), annexB({kSlice})}}},
      {"keyframe with an SPS but no PPS ever seen; its SPS is kept",
       "",
       {{annexB({kSPS, kIDR}), "", no_sets},
        {annexB({kPPS}), ""},
        {annexB({kIDR}), annexB({kSPS, kPPS, kIDR})}}},
      {"keyframe with a PPS but no SPS ever seen", "", {{annexB({kAUD, kPPS, kIDR}), "", no_sets}}},
      {"samples without a picture give nothing",
       avcC(kSPS, kPPS),
       {{"", ""}, {annexB({kAUD}), ""}, {annexB({kSEI}), ""}, {annexB({"0c ff ff"}), ""}}},
      {"every input layout comes out with 4-byte start codes",
       avcC(kSPS, kPPS),
       {{lengthPrefixed({kSlice}), annexB({kSlice})},
        {annexB({kIDR}, 3), annexB({kSPS, kPPS, kIDR})},
        {lengthPrefixed({kSPS, kPPS, kIDR}), annexB({kSPS, kPPS, kIDR})},
        {annexB({kSlice, kSlice}, 3), annexB({kSlice, kSlice})}}},
      {"slice data partitions are pictures",
       "",
       {{annexB({"42 11", "43 22", "44 33"}), annexB({"42 11", "43 22", "44 33"})}}},
      {"split errors come back as they are",
       avcC(kSPS, kPPS),
       {{"ff 00 00 01 65 88", "", ErrUnknownLayout}, {"65 88 84 21", "", ErrUnknownLayout}}},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    assembler a;
    ASSERT_TRUE(a.setSequenceHeader(Hex(s.header)).has_value());
    for (const Step& step : s.steps) {
      SCOPED_TRACE(step.sample);
      const core::Result<core::Bytes> unit = a.accessUnit(Hex(step.sample));
      if (step.error) {
        ASSERT_FALSE(unit.has_value()) << Spaced(*unit);
        EXPECT_TRUE(core::Is(unit.error(), *step.error)) << unit.error().Message();
        continue;
      }
      ASSERT_TRUE(unit.has_value()) << unit.error().Message();
      EXPECT_EQ(Spaced(*unit), Spaced(Hex(step.want)));
    }
  }
}

TEST(AssemblerTest, KeyframeErrorText) {
  assembler a;
  const core::Result<core::Bytes> unit = a.accessUnit(Hex(annexB({kIDR})));
  ASSERT_FALSE(unit.has_value());
  EXPECT_EQ(unit.error().Message(), "encode: keyframe without SPS and PPS");
}

TEST(AssemblerTest, SequenceHeaders) {
  const struct {
    std::string name;
    std::vector<std::string> headers;  // given in order; only the last may fail
    std::string sps;                   // remembered afterwards
    std::string pps;
    std::optional<core::Error> error = std::nullopt;
  } cases[] = {
      {"empty", {""}, "", ""},
      {"avcC", {avcC(kSPS, kPPS)}, kSPS, kPPS},
      {"Annex B", {annexB({kSPS, kPPS})}, kSPS, kPPS},
      {"Annex B with other units", {annexB({kAUD, kSEI, kPPS})}, "", kPPS},
      {"length-prefixed", {lengthPrefixed({kPPS, kSPS})}, kSPS, kPPS},
      {"a later header replaces", {avcC(kSPS, kPPS), annexB({kSPS2})}, kSPS2, kPPS},
      {"an empty header keeps", {avcC(kSPS, kPPS), ""}, kSPS, kPPS},
      // A first byte of 1 is always an avcC record.
      {"first byte 1 but not avcC", {"01 00 00 01 67 42"}, "", "", ErrMalformedAvcC},
      {"neither layout", {"ff 00 00 01 67 42"}, "", "", ErrUnknownLayout},
      // A failed split remembers nothing, not even the entries before the fault.
      {"failed avcC keeps what was there",
       {annexB({kSPS, kPPS}), "01 42 c0 1f ff e1 00 05 " + kSPS2 + " 01 00 09 " + kPPS2},
       kSPS,
       kPPS,
       ErrMalformedAvcC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    assembler a;
    core::Status status;
    for (const std::string& header : c.headers)
      status = a.setSequenceHeader(Hex(header));
    if (c.error) {
      ASSERT_FALSE(status.has_value());
      EXPECT_TRUE(core::Is(status.error(), *c.error)) << status.error().Message();
    } else {
      EXPECT_TRUE(status.has_value()) << status.error().Message();
    }
    EXPECT_EQ(Spaced(a.sps()), Spaced(Hex(c.sps)));
    EXPECT_EQ(Spaced(a.pps()), Spaced(Hex(c.pps)));
  }
}

TEST(AssemblerTest, RemembersOnlyParameterSets) {
  const struct {
    std::string nal;
    std::string sps;
    std::string pps;
  } cases[] = {
      {kSPS, kSPS, ""}, {"27 4d 00 1f", "27 4d 00 1f", ""},  // nal_ref_idc 1
      {kPPS, "", kPPS}, {kIDR, "", ""},
      {kAUD, "", ""},   {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nal);
    assembler a;
    a.remember(Hex(c.nal));
    EXPECT_EQ(Spaced(a.sps()), Spaced(Hex(c.sps)));
    EXPECT_EQ(Spaced(a.pps()), Spaced(Hex(c.pps)));
  }
}

TEST(AssemblerTest, ParameterSetsOutliveTheSample) {
  assembler a;
  core::Bytes sample = Hex(annexB({kSPS, kPPS}));
  ASSERT_TRUE(a.accessUnit(sample).has_value());
  std::fill(sample.begin(), sample.end(), std::uint8_t{0xee});
  EXPECT_EQ(Spaced(a.accessUnit(Hex(annexB({kIDR}))).value()),
            Spaced(Hex(annexB({kSPS, kPPS, kIDR}))));
}

TEST(AssemblerTest, ProfileIsTheByteAfterTheSPSHeader) {
  const struct {
    std::string sps;
    std::optional<std::uint8_t> want;
  } cases[] = {
      {"", std::nullopt},  {"67", std::nullopt},       {"67 42 c0", std::nullopt},
      {"67 42 c0 1f", 66}, {"67 64 00 28 ac d9", 100}, {"27 4d 40 1f", 77},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sps);
    assembler a;
    a.remember(Hex(c.sps));
    EXPECT_EQ(a.profile(), c.want);
  }
}

TEST(AssemblerTest, AFreshAssemblerForgetsParameterSets) {
  assembler a;
  ASSERT_TRUE(a.setSequenceHeader(Hex(avcC(kSPS, kPPS))).has_value());
  a = assembler{};
  EXPECT_TRUE(a.sps().empty());
  EXPECT_TRUE(a.pps().empty());
  EXPECT_FALSE(a.accessUnit(Hex(annexB({kIDR}))).has_value());
}

}  // namespace
}  // namespace ovrix::encode
