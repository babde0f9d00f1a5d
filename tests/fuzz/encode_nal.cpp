// Fuzzes the splitting of encoder output into NAL units and the assembler.
//
// The input is cut at each run of four 0xff bytes: the first piece is given to
// a fresh assembler as its sequence header, every later piece as an output
// sample. splitNALs, splitAvcC and isKeyframe also see the whole input.
//
// Besides not crashing or reading outside the input, every input must keep
// these properties (a violation traps):
//  - split NAL units are non-empty views into the input, in order, without
//    overlap; splitNALs gives the length-prefixed reading whenever there is one
//    and the Annex B one otherwise, whose units never end in a zero byte;
//  - isKeyframe is true exactly when the split has an IDR slice;
//  - failures carry the package's own errors;
//  - the assembler's parameter sets, results and access units match a plain
//    model of its rules written below.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/encoding.h"
#include "core/error.h"
#include "encode/assembler.h"
#include "encode/nal.h"

namespace {

namespace encode = ovrix::encode;
namespace core = ovrix::core;
using Span = std::span<const std::uint8_t>;

void require(bool ok) {
  if (!ok) __builtin_trap();
}

bool same(Span a, Span b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

bool sameViews(const encode::NALUnits& a, const encode::NALUnits& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](Span x, Span y) { return x.data() == y.data() && x.size() == y.size(); });
}

// Non-empty, inside data, in order and without overlap.
void requireViews(const encode::NALUnits& units, Span data) {
  const std::uint8_t* next = data.data();
  for (const Span u : units) {
    require(!u.empty() && u.data() >= next && u.data() + u.size() <= data.data() + data.size());
    next = u.data() + u.size();
  }
}

void checkSplit(Span data) {
  const core::Result<encode::NALUnits> units = encode::splitNALs(data);
  const std::optional<encode::NALUnits> prefixed = encode::splitLengthPrefixed(data);
  const core::Result<encode::NALUnits> annexB = encode::splitAnnexB(data);
  if (prefixed) requireViews(*prefixed, data);
  if (annexB) {
    requireViews(*annexB, data);
    for (const Span u : *annexB)
      require(u.back() != 0);
  } else {
    require(core::Is(annexB.error(), encode::ErrUnknownLayout));
  }

  if (data.empty()) {
    require(units.has_value() && units->empty());
  } else if (prefixed) {
    require(units.has_value() && sameViews(*units, *prefixed));
  } else if (annexB) {
    require(units.has_value() && sameViews(*units, *annexB));
  } else {
    require(!units.has_value() && core::Is(units.error(), encode::ErrUnknownLayout));
  }
  const bool idr = units.has_value() && std::any_of(units->begin(), units->end(), [](Span u) {
                     return encode::nalType(u) == encode::kNALIDR;
                   });
  require(encode::isKeyframe(data) == idr);
}

void checkAvcC(Span record) {
  const core::Result<encode::NALUnits> units = encode::splitAvcC(record);
  if (units) {
    require(record.size() >= 7);
    requireViews(*units, record);
  } else {
    require(core::Is(units.error(), encode::ErrMalformedAvcC));
  }
}

// The assembler's rules, plainly.
struct Model {
  core::Bytes sps;
  core::Bytes pps;

  void remember(const encode::NALUnits& units) {
    for (const Span u : units) {
      if (encode::nalType(u) == encode::kNALSPS) sps.assign(u.begin(), u.end());
      if (encode::nalType(u) == encode::kNALPPS) pps.assign(u.begin(), u.end());
    }
  }
};

void requireSame(const encode::assembler& a, const Model& m) {
  require(same(a.sps(), m.sps) && same(a.pps(), m.pps));
  const std::optional<std::uint8_t> profile = a.profile();
  require(profile.has_value() == (m.sps.size() > 3));
  if (profile) require(*profile == m.sps[1]);
}

void checkHeader(encode::assembler& a, Model& m, Span blob) {
  const core::Status status = a.setSequenceHeader(blob);
  if (!blob.empty()) {
    const core::Result<encode::NALUnits> units =
        blob[0] == 1 ? encode::splitAvcC(blob) : encode::splitNALs(blob);
    require(status.has_value() == units.has_value());
    if (units) m.remember(*units);
  } else {
    require(status.has_value());
  }
  requireSame(a, m);
}

void append(core::Bytes& out, Span nal) {
  out.insert(out.end(), {0, 0, 0, 1});
  out.insert(out.end(), nal.begin(), nal.end());
}

void checkSample(encode::assembler& a, Model& m, Span sample) {
  const core::Result<core::Bytes> unit = a.accessUnit(sample);
  const core::Result<encode::NALUnits> units = encode::splitNALs(sample);
  if (!units) {
    require(!unit.has_value() && core::Is(unit.error(), encode::ErrUnknownLayout));
    requireSame(a, m);
    return;
  }
  m.remember(*units);
  requireSame(a, m);

  bool picture = false, keyframe = false, own_sps = false, own_pps = false;
  for (const Span u : *units) {
    const std::uint8_t type = encode::nalType(u);
    picture = picture || (type >= 1 && type <= 5);
    keyframe = keyframe || type == encode::kNALIDR;
    own_sps = own_sps || type == encode::kNALSPS;
    own_pps = own_pps || type == encode::kNALPPS;
  }
  if (keyframe && (m.sps.empty() || m.pps.empty())) {
    require(!unit.has_value() && core::Is(unit.error(), encode::ErrKeyframeWithoutParameterSets));
    return;
  }
  require(unit.has_value());
  core::Bytes want;
  if (picture) {
    if (keyframe && !own_sps) append(want, m.sps);
    if (keyframe && !own_pps) append(want, m.pps);
    for (const Span u : *units) {
      if (encode::nalType(u) != encode::kNALAUD) append(want, u);
    }
  }
  require(*unit == want);
}

// The pieces of data between runs of four 0xff bytes.
std::vector<Span> pieces(Span data) {
  std::vector<Span> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i + 4 <= data.size();) {
    if (data[i] == 0xff && data[i + 1] == 0xff && data[i + 2] == 0xff && data[i + 3] == 0xff) {
      out.push_back(data.subspan(start, i - start));
      i += 4;
      start = i;
    } else {
      ++i;
    }
  }
  out.push_back(data.subspan(start));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Span input(data, size);
  checkSplit(input);
  checkAvcC(input);

  const std::vector<Span> chunks = pieces(input);
  encode::assembler a;
  Model m;
  checkHeader(a, m, chunks.front());
  for (std::size_t i = 1; i < chunks.size(); ++i) {
    checkSplit(chunks[i]);
    checkSample(a, m, chunks[i]);
  }
  return 0;
}
