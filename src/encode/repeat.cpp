#include "encode/repeat.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "encode/nal.h"

namespace ovrix::encode {
namespace {

// slice_type 5: P, as every slice of the picture is (ITU-T H.264 table 7-6).
constexpr std::uint32_t kAllP = 5;

// More than any slice header holds up to its order count (some 15 bytes at
// most), so only this much of a slice is ever read or written again.
constexpr std::size_t kSliceHead = 32;

// The start of a NAL unit's payload (after its header byte) without its
// emulation prevention bytes (the 03 of every 00 00 03): at least want bytes,
// up to and including a byte that is not zero, or the whole payload when it
// is shorter; and how many bytes of the payload that took. Ending on a byte
// that is not zero, a head escaped again joins the rest of the payload as
// the original did.
struct head {
  core::Bytes rbsp;
  std::size_t taken = 0;
};
head unescape(std::span<const std::uint8_t> payload,
              std::size_t want = std::numeric_limits<std::size_t>::max()) {
  head h;
  h.rbsp.reserve(std::min(payload.size(), want + 8));
  int zeros = 0;
  while (h.taken < payload.size()) {
    const std::uint8_t b = payload[h.taken++];
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    h.rbsp.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
    if (h.rbsp.size() >= want && b != 0) break;
  }
  return h;
}

// A NAL unit of the header byte and the payload rbsp, with an emulation
// prevention byte wherever two zero bytes come before a byte of 3 or less.
void appendEscaped(core::Bytes& out, std::uint8_t header, std::span<const std::uint8_t> rbsp) {
  out.push_back(header);
  int zeros = 0;
  for (const std::uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  if (zeros > 0) out.push_back(3);  // a payload may not end in a zero byte
}

// Reads bits of an rbsp, most significant first. Reading past the end gives
// zeros and marks the reader as overrun.
class bitReader {
 public:
  explicit bitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::uint32_t bits(int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i)
      v = (v << 1) | bit();
    return v;
  }
  // ue(v), exp-Golomb; at most 32 bits of prefix.
  std::uint32_t ue() {
    int zeros = 0;
    while (bit() == 0) {
      if (++zeros > 31 || overrun_) {
        overrun_ = true;
        return 0;
      }
    }
    return ((std::uint32_t{1} << zeros) - 1) + bits(zeros);
  }
  void skipSe() { (void)ue(); }
  bool flag() { return bit() != 0; }
  [[nodiscard]] std::size_t position() const { return pos_; }
  [[nodiscard]] bool overrun() const { return overrun_; }

 private:
  std::uint32_t bit() {
    if (pos_ >= bytes_.size() * 8) {
      overrun_ = true;
      return 0;
    }
    const std::uint32_t b = (bytes_[pos_ / 8] >> (7 - pos_ % 8)) & 1u;
    ++pos_;
    return b;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  bool overrun_ = false;
};

class bitWriter {
 public:
  void bits(std::uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i)
      bit((v >> i) & 1u);
  }
  void ue(std::uint32_t v) {
    const std::uint64_t code = std::uint64_t{v} + 1;
    int length = 0;
    while ((code >> (length + 1)) != 0)
      ++length;
    bits(0, length);
    for (int i = length; i >= 0; --i)
      bit(static_cast<std::uint32_t>((code >> i) & 1u));
  }
  // rbsp_trailing_bits: the stop bit, then zeros to the byte's end.
  core::Bytes finish() {
    bit(1);
    while (used_ != 0)
      bit(0);
    return std::move(bytes_);
  }

 private:
  void bit(std::uint32_t b) {
    if (used_ == 0) bytes_.push_back(0);
    if (b != 0) bytes_.back() |= static_cast<std::uint8_t>(0x80u >> used_);
    used_ = (used_ + 1) % 8;
  }

  core::Bytes bytes_;
  int used_ = 0;
};

// Overwrites n bits of bytes at bit position pos with v.
void putBits(core::Bytes& bytes, std::size_t pos, std::uint32_t v, int n) {
  for (int i = 0; i < n; ++i, ++pos) {
    const auto mask = static_cast<std::uint8_t>(0x80u >> (pos % 8));
    if ((v >> (n - 1 - i)) & 1u) {
      bytes[pos / 8] |= mask;
    } else {
      bytes[pos / 8] &= static_cast<std::uint8_t>(~mask);
    }
  }
}

std::uint32_t mask(int bits) {
  return bits >= 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << bits) - 1;
}

}  // namespace

std::optional<repeater::sequence> repeater::readSps(const core::Bytes& rbsp) {
  bitReader r(rbsp);
  const std::uint32_t profile = r.bits(8);
  (void)r.bits(16);  // constraint flags, level
  (void)r.ue();      // seq_parameter_set_id
  // Baseline, main and extended: no chroma format or scaling lists here.
  if (profile != 66 && profile != 77 && profile != 88) return std::nullopt;
  sequence s;
  s.frameNumBits = static_cast<int>(r.ue()) + 4;
  if (r.ue() != 0) return std::nullopt;  // pic_order_cnt_type
  s.pocBits = static_cast<int>(r.ue()) + 4;
  (void)r.ue();    // max_num_ref_frames
  (void)r.flag();  // gaps_in_frame_num_value_allowed_flag
  const std::uint32_t width = r.ue() + 1;
  const std::uint32_t height = r.ue() + 1;
  const bool framesOnly = r.flag();
  if (r.overrun() || !framesOnly || s.frameNumBits > 16 || s.pocBits > 16 || width > 1024 ||
      height > 1024) {
    return std::nullopt;
  }
  s.mbs = static_cast<int>(width * height);
  return s;
}

std::optional<repeater::pictureParams> repeater::readPps(const core::Bytes& rbsp) {
  bitReader r(rbsp);
  pictureParams p;
  p.id = static_cast<int>(r.ue());
  (void)r.ue();                       // seq_parameter_set_id
  if (r.flag()) return std::nullopt;  // CABAC
  p.bottomFieldPoc = r.flag();
  if (r.ue() != 0) return std::nullopt;  // slice groups
  (void)r.ue();                          // num_ref_idx_l0_default_active_minus1
  (void)r.ue();                          // num_ref_idx_l1_default_active_minus1
  if (r.flag()) return std::nullopt;     // weighted prediction
  (void)r.bits(2);                       // weighted_bipred_idc
  r.skipSe();                            // pic_init_qp_minus26
  r.skipSe();                            // pic_init_qs_minus26
  r.skipSe();                            // chroma_qp_index_offset
  p.deblockingControl = r.flag();
  (void)r.flag();  // constrained_intra_pred_flag
  p.redundantPicCnt = r.flag();
  if (r.overrun()) return std::nullopt;
  return p;
}

bool repeater::passSlice(core::Bytes& rbsp, std::size_t fixed, bool idr, bool reference) {
  bitReader r(rbsp);
  (void)r.ue();  // first_mb_in_slice
  (void)r.ue();  // slice_type
  const std::uint32_t ppsId = r.ue();
  const std::uint32_t frameNum = r.bits(sps_->frameNumBits);
  if (idr) (void)r.ue();  // idr_pic_id
  const std::size_t pocAt = r.position();
  const std::uint32_t poc = r.bits(sps_->pocBits);
  if (r.overrun() || static_cast<int>(ppsId) != pps_->id || r.position() > fixed) return false;
  const std::uint32_t sent = (poc + pocShift_) & mask(sps_->pocBits);
  if (sent != poc) putBits(rbsp, pocAt, sent, sps_->pocBits);
  if (reference) refFrameNum_ = frameNum;
  lastPoc_ = sent;
  return true;
}

core::Status repeater::pass(core::Bytes& unit) {
  core::Result<NALUnits> units = splitNALs(unit);
  if (!units) return core::Fail(units.error());
  // The rewritten heads of slices, by index, once there is one: the NAL
  // header byte and the head escaped again, and where the rest begins.
  struct rewrite {
    core::Bytes head;
    std::size_t rest = 0;
  };
  std::vector<rewrite> rewrites;
  for (std::size_t i = 0; i < units->size(); ++i) {
    const NALUnit nal = (*units)[i];
    const std::uint8_t type = nalType(nal);
    if (type == kNALSPS) {
      sps_ = readSps(unescape(nal.subspan(1)).rbsp);
      picture_ = false;
    } else if (type == kNALPPS) {
      pps_ = readPps(unescape(nal.subspan(1)).rbsp);
      picture_ = false;
    } else if (type == kNALSlice || type == kNALIDR) {
      if (type == kNALIDR) pocShift_ = 0;
      const std::span<const std::uint8_t> payload = nal.subspan(1);
      head h = unescape(payload, kSliceHead);
      // Bits in the last byte of a head that is not all of the payload stay
      // as they are: it joins the rest.
      const bool whole = h.taken == payload.size();
      const std::size_t fixed = 8 * (h.rbsp.size() - (whole || h.rbsp.empty() ? 0 : 1));
      const bool reference = (nal[0] & 0x60) != 0;
      if (!sps_ || !pps_ || !passSlice(h.rbsp, fixed, type == kNALIDR, reference)) {
        if (pocShift_ != 0) {
          return core::Fail(core::Errorf("encode: a slice after repeated pictures is unreadable"));
        }
        picture_ = false;
        continue;
      }
      picture_ = true;
      run_ = 0;
      if (pocShift_ != 0) {
        rewrites.resize(units->size());
        appendEscaped(rewrites[i].head, nal[0], h.rbsp);
        rewrites[i].rest = 1 + h.taken;
      }
    }
  }
  if (rewrites.empty()) return {};
  core::Bytes out;
  out.reserve(unit.size() + 16);
  for (std::size_t i = 0; i < units->size(); ++i) {
    const NALUnit nal = (*units)[i];
    if (rewrites[i].head.empty()) {
      appendAnnexB(out, nal);
      continue;
    }
    appendAnnexB(out, rewrites[i].head);
    out.insert(out.end(), nal.begin() + static_cast<std::ptrdiff_t>(rewrites[i].rest), nal.end());
  }
  unit = std::move(out);
  return {};
}

std::optional<core::Bytes> repeater::repeat() {
  if (!sps_ || !pps_ || !picture_ || run_ >= kMaxRepeats) return std::nullopt;
  const std::uint32_t frameNum = (refFrameNum_ + 1) & mask(sps_->frameNumBits);
  const std::uint32_t poc = (lastPoc_ + 2) & mask(sps_->pocBits);
  bitWriter w;
  w.ue(0);  // first_mb_in_slice
  w.ue(kAllP);
  w.ue(static_cast<std::uint32_t>(pps_->id));
  w.bits(frameNum, sps_->frameNumBits);
  w.bits(poc, sps_->pocBits);
  if (pps_->bottomFieldPoc) w.ue(0);   // delta_pic_order_cnt_bottom, se(0)
  if (pps_->redundantPicCnt) w.ue(0);  // redundant_pic_cnt
  w.bits(0, 1);                        // num_ref_idx_active_override_flag: the default, one
  w.bits(0, 1);                        // ref_pic_list_modification_flag_l0
  // Not a reference picture: no dec_ref_pic_marking.
  w.ue(0);                                      // slice_qp_delta, se(0)
  if (pps_->deblockingControl) w.ue(1);         // disable_deblocking_filter_idc
  w.ue(static_cast<std::uint32_t>(sps_->mbs));  // mb_skip_run: all of them
  const core::Bytes rbsp = w.finish();

  core::Bytes nal;
  appendEscaped(nal, kNALSlice, rbsp);  // nal_ref_idc 0
  core::Bytes unit;
  appendAnnexB(unit, nal);
  lastPoc_ = poc;
  pocShift_ += 2;
  ++run_;
  return unit;
}

}  // namespace ovrix::encode
