#include "encode/assembler.h"

#include <cstddef>

namespace ovrix::encode {

core::Status assembler::setSequenceHeader(std::span<const std::uint8_t> blob) {
  if (blob.empty()) return {};
  // An avcC record starts with its version, 1, while an Annex B start code starts with 0.
  core::Result<NALUnits> units = blob[0] == 1 ? splitAvcC(blob) : splitNALs(blob);
  if (!units) return core::Fail(units.error());
  for (const NALUnit nal : *units)
    remember(nal);
  return {};
}

core::Result<core::Bytes> assembler::accessUnit(std::span<const std::uint8_t> sample) {
  core::Result<NALUnits> units = splitNALs(sample);
  if (!units) return core::Fail(units.error());

  bool picture = false;
  bool keyframe = false;
  bool own_sps = false;
  bool own_pps = false;
  std::size_t size = 0;
  for (const NALUnit nal : *units) {
    remember(nal);
    const std::uint8_t type = nalType(nal);
    picture = picture || (type >= kNALSlice && type <= kNALIDR);
    keyframe = keyframe || type == kNALIDR;
    own_sps = own_sps || type == kNALSPS;
    own_pps = own_pps || type == kNALPPS;
    size += kStartCode.size() + nal.size();
  }
  if (!picture) return core::Bytes{};
  if (keyframe && (sps_.empty() || pps_.empty())) {
    return core::Fail(ErrKeyframeWithoutParameterSets);
  }

  const bool add_sps = keyframe && !own_sps;
  const bool add_pps = keyframe && !own_pps;
  if (add_sps) size += kStartCode.size() + sps_.size();
  if (add_pps) size += kStartCode.size() + pps_.size();
  core::Bytes out;
  out.reserve(size);
  if (add_sps) appendAnnexB(out, sps_);
  if (add_pps) appendAnnexB(out, pps_);
  for (const NALUnit nal : *units) {
    if (nalType(nal) != kNALAUD) appendAnnexB(out, nal);
  }
  return out;
}

void assembler::remember(NALUnit nal) {
  switch (nalType(nal)) {
    case kNALSPS:
      // Copies the bytes, since nal is a view and the set must outlive the sample.
      sps_ = core::Bytes(nal.begin(), nal.end());
      break;
    case kNALPPS:
      pps_ = core::Bytes(nal.begin(), nal.end());
      break;
    default:
      break;
  }
}

std::optional<std::uint8_t> assembler::profile() const {
  if (sps_.size() <= 3) return std::nullopt;
  return sps_[1];
}

}  // namespace ovrix::encode
