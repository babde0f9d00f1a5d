/*
 * Puts a new codec through two encodes of the same black picture with a profile check between
 * them, and the first failure ends the trial. The decisions reach the codec only through two
 * functions, which probe binds to it.
 */
#include "encode/probe.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "encode/convert.h"
#include "encode/drive.h"
#include "encode/nal.h"

namespace ovrix::encode {

core::Status runProbe(const probeEncode& encode, const probeProfile& profile) {
  core::Result<core::Bytes> first = encode(false);
  if (!first) return core::Fail(first.error());
  if (first->empty())
    return core::Fail(core::Errorf("no output for a test frame: it buffers frames"));

  const std::optional<std::uint8_t> idc = profile();
  if (idc.value_or(0) != kProfileBaseline) {
    return core::Fail(core::Errorf("produced profile_idc {}, not baseline", idc.value_or(0)));
  }

  // An H.264 stream opens with a keyframe anyway, so only a later picture shows whether the
  // request is obeyed.
  core::Result<core::Bytes> forced = encode(true);
  if (!forced) return core::Fail(core::Errorf("can't force a keyframe: {}", forced.error()));
  if (!isKeyframe(*forced)) return core::Fail(core::Errorf("ignores a request for a keyframe"));
  return {};
}

core::Bytes blackPicture(const encoderSettings& settings) {
  // For 4x2 this is 12 bytes: the first 8 become luma 16 below, the last 4 stay at neutral chroma
  // 128.
  core::Bytes picture(NV12Size(settings.width, settings.height), 128);
  const std::size_t luma =
      static_cast<std::size_t>(settings.width) * static_cast<std::size_t>(settings.height);
  std::fill_n(picture.begin(), std::min(luma, picture.size()), std::uint8_t{16});
  return picture;
}

core::Status probe(codec& active, const encoderSettings& settings) {
  const core::Bytes picture = blackPicture(settings);
  std::vector<core::Bytes> ready;
  return runProbe(
      [&](bool keyframe) {
        // The 0 is what the worker also passes when no new bit rate was requested.
        return encodeOnWorker(active, ready, picture, keyframe, 0, kProbeOutputWait);
      },
      [&] { return active.profile(); });
}

}  // namespace ovrix::encode
