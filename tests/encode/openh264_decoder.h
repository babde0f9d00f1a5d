// Test only: what a viewer sees of a stream, decoded by openh264's own
// decoder, and how far a decoded picture is from the one encoded.
#ifndef OVRIX_TESTS_ENCODE_OPENH264_DECODER_H_
#define OVRIX_TESTS_ENCODE_OPENH264_DECODER_H_

#include <wels/codec_api.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>

#include "core/encoding.h"

namespace ovrix::encode {

class h264Decoder {
 public:
  h264Decoder() {
    ISVCDecoder* raw = nullptr;
    if (WelsCreateDecoder(&raw) != 0 || raw == nullptr) return;
    decoder_.reset(raw);
    SDecodingParam params{};
    params.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    if (decoder_->Initialize(&params) != 0) decoder_.reset();
  }

  [[nodiscard]] bool ok() const { return decoder_ != nullptr; }

  // Decodes one access unit; false when it gives no picture.
  bool decode(const core::Bytes& unit) {
    if (!decoder_) return false;
    unsigned char* planes[3] = {};
    info_ = SBufferInfo{};
    if (decoder_->DecodeFrameNoDelay(unit.data(), static_cast<int>(unit.size()), planes, &info_) !=
            0 ||
        info_.iBufferStatus != 1)
      return false;
    std::copy(std::begin(planes), std::end(planes), info_.pDst);
    return true;
  }

  // The last picture decoded, as I420 without padding.
  [[nodiscard]] core::Bytes picture() const {
    const SSysMEMBuffer& buffer = info_.UsrData.sSystemBuffer;
    core::Bytes out;
    for (int p = 0; p < 3; ++p) {
      const int w = p == 0 ? buffer.iWidth : buffer.iWidth / 2;
      const int h = p == 0 ? buffer.iHeight : buffer.iHeight / 2;
      const int stride = buffer.iStride[p == 0 ? 0 : 1];
      for (int y = 0; y < h; ++y) {
        const std::uint8_t* row = info_.pDst[p] + static_cast<std::ptrdiff_t>(y) * stride;
        out.insert(out.end(), row, row + w);
      }
    }
    return out;
  }

  [[nodiscard]] int width() const { return info_.UsrData.sSystemBuffer.iWidth; }
  [[nodiscard]] int height() const { return info_.UsrData.sSystemBuffer.iHeight; }

 private:
  struct destroy {
    void operator()(ISVCDecoder* d) const {
      d->Uninitialize();
      WelsDestroyDecoder(d);
    }
  };
  std::unique_ptr<ISVCDecoder, destroy> decoder_;
  SBufferInfo info_{};
};

// How far the luma plane of a decoded I420 picture is from the one encoded:
// its largest difference, and the PSNR in dB (99 for equal planes).
struct lumaDistance {
  int largest = 0;
  double psnr = 0;
};

inline lumaDistance lumaBetween(const core::Bytes& got, const core::Bytes& want, int w, int h) {
  lumaDistance d;
  double squares = 0;
  const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  for (std::size_t i = 0; i < n && i < got.size() && i < want.size(); ++i) {
    const int diff = std::abs(int{got[i]} - int{want[i]});
    d.largest = std::max(d.largest, diff);
    squares += diff * diff;
  }
  const double mse = squares / static_cast<double>(n);
  d.psnr = mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
  return d;
}

}  // namespace ovrix::encode

#endif  // OVRIX_TESTS_ENCODE_OPENH264_DECODER_H_
