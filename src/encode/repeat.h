// Repeating the last picture of an H.264 stream without an encoder.
//
// The refresh of a still screen, once the viewer's picture has caught up
// with it, is a picture in which every macroblock is skipped: a copy of the
// one before. An encoder would get there by analysing the whole unchanged
// picture again; a repeater writes it directly from what it read of the
// stream: a P slice that skips every macroblock, not used for reference, so
// the encoder's own references and picture numbers stay as they are.
//
// Each repeat still needs a picture order count of its own, later than the
// picture before and earlier than the next one, and the encoder numbers its
// pictures two apart without knowing of any repeat. So every slice the
// encoder writes after a repeat gets its count moved on by two for each
// repeat since the last IDR picture (the count is a fixed-width field of the
// slice header: nothing else of the slice moves).
//
// It reads the stream as it goes out (pass) and understands the streams of
// constrained baseline encoders: frames only, CAVLC, one slice group, no
// weighted prediction, picture order count type 0. For any other stream it
// leaves the units alone and repeat gives nothing: the caller then encodes.
//
// One repeater per stream, used from the thread that drives the codec.
#ifndef OVRIX_ENCODE_REPEAT_H_
#define OVRIX_ENCODE_REPEAT_H_

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/encoding.h"
#include "core/error.h"

namespace ovrix::encode {

class repeater {
 public:
  // The most repeats in a row: after them the caller encodes a picture, so
  // that the counts of the repeats never wrap around the count of the
  // picture they copy (with 16 bits of count, at 32768).
  static constexpr int kMaxRepeats = 240;

  // Reads one Annex B access unit of the stream on its way out and moves the
  // picture order count of its slices past the repeats (in place). A unit
  // that cannot be read while repeats are in the stream fails: sent as it
  // is, its pictures would be shown in the wrong order.
  [[nodiscard]] core::Status pass(core::Bytes& unit);

  // An Annex B access unit that shows the last picture again, or nothing when
  // the stream is not one this can repeat, no picture was read yet, or
  // kMaxRepeats were made since the last picture passed.
  [[nodiscard]] std::optional<core::Bytes> repeat();

 private:
  struct sequence {
    int frameNumBits = 0;  // log2_max_frame_num
    int pocBits = 0;       // log2_max_pic_order_cnt_lsb
    int mbs = 0;           // macroblocks in a picture
  };
  struct pictureParams {
    int id = 0;
    bool bottomFieldPoc = false;  // bottom_field_pic_order_in_frame_present_flag
    bool deblockingControl = false;
    bool redundantPicCnt = false;
  };

  // Reads an SPS or a PPS; nothing when it holds what this cannot repeat.
  static std::optional<sequence> readSps(const core::Bytes& rbsp);
  static std::optional<pictureParams> readPps(const core::Bytes& rbsp);
  // Reads a slice header (rbsp: the start of the slice) up to its picture
  // order count and moves that on by pocShift_; false when the slice does not
  // fit the parameter sets, or the count does not end within the first fixed
  // bits, which are all that may change.
  bool passSlice(core::Bytes& rbsp, std::size_t fixed, bool idr, bool reference);

  std::optional<sequence> sps_;
  std::optional<pictureParams> pps_;
  bool picture_ = false;           // a slice was read since the parameter sets
  std::uint32_t refFrameNum_ = 0;  // frame_num of the last reference picture
  std::uint32_t lastPoc_ = 0;      // the count of the last picture, as sent
  std::uint32_t pocShift_ = 0;     // added to the encoder's counts since its IDR
  int run_ = 0;                    // repeats since the last picture passed
};

}  // namespace ovrix::encode

#endif  // OVRIX_ENCODE_REPEAT_H_
