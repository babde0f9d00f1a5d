#include "encode/drive.h"

#include <cstddef>

#include "encode/nal.h"

namespace ovrix::encode {

core::Bytes take(std::vector<core::Bytes>& ready) {
  if (ready.empty()) return {};
  std::size_t start = 0;
  // The oldest unit is never tested, as it is the default start. With units P, K, P, K, P the scan
  // stops at index 3 and the last two are joined; a single unit skips the loop.
  for (std::size_t i = ready.size() - 1; i >= 1; --i) {
    if (isKeyframe(ready[i])) {
      start = i;
      break;
    }
  }
  std::size_t size = 0;
  for (std::size_t i = start; i < ready.size(); ++i)
    size += ready[i].size();
  core::Bytes out;
  out.reserve(size);
  for (std::size_t i = start; i < ready.size(); ++i)
    out.insert(out.end(), ready[i].begin(), ready[i].end());
  ready.clear();
  return out;
}

core::Result<core::Bytes> encodeOnWorker(codec& active, std::vector<core::Bytes>& ready,
                                         std::span<const std::uint8_t> picture, bool keyframe,
                                         int kbps, core::Clock::duration outputWait,
                                         bool unchanged) {
  if (kbps > 0) (void)active.setBitrate(kbps);
  if (keyframe) {
    if (core::Status forced = active.forceKeyframe(); !forced) return core::Fail(forced.error());
  }
  if (unchanged) active.nextUnchanged();
  if (core::Status encoded = active.encode(picture, outputWait, ready); !encoded) {
    return core::Fail(encoded.error());
  }
  return take(ready);
}

}  // namespace ovrix::encode
