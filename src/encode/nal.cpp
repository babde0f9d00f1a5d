#include "encode/nal.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

namespace ovrix::encode {
namespace {

// Position of the first 00 00 01 at or after from, or data.size() if there is none.
std::size_t findStartCode(std::span<const std::uint8_t> data, std::size_t from) {
  for (std::size_t i = from; i + 2 < data.size(); ++i) {
    // A byte above 1 is no part of a start code, so with the loop's own step the search moves on
    // by three bytes.
    if (data[i + 2] > 1) {
      // No start code can begin at i, i + 1 or i + 2.
      i += 2;
      continue;
    }
    if (data[i + 2] == 1 && data[i] == 0 && data[i + 1] == 0) return i;
  }
  return data.size();
}

std::uint32_t readBigEndian32(std::span<const std::uint8_t> bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

}  // namespace

core::Result<NALUnits> splitNALs(std::span<const std::uint8_t> data) {
  if (data.empty()) return NALUnits{};
  if (std::optional<NALUnits> units = splitLengthPrefixed(data)) return std::move(*units);
  return splitAnnexB(data);
}

std::optional<NALUnits> splitLengthPrefixed(std::span<const std::uint8_t> data) {
  NALUnits units;
  std::size_t pos = 0;
  while (pos < data.size()) {
    const std::size_t remaining = data.size() - pos;
    // Four length bytes and at least one unit byte; this also keeps remaining - 4 below from
    // wrapping.
    if (remaining < 5) return std::nullopt;
    const std::uint32_t length = readBigEndian32(data.subspan(pos, 4));
    // Annex B input normally fails here: 00 00 00 01 67 42 00 1F reads as a one-byte unit 67, then
    // as a length far beyond the data.
    if (length == 0 || length > remaining - 4) return std::nullopt;
    const NALUnit unit = data.subspan(pos + 4, length);
    if ((unit[0] & 0x80) != 0) return std::nullopt;
    units.push_back(unit);
    pos += 4 + std::size_t{length};
  }
  return units;
}

core::Result<NALUnits> splitAnnexB(std::span<const std::uint8_t> data) {
  const std::size_t first = findStartCode(data, 0);
  if (first == data.size()) return core::Fail(ErrUnknownLayout);
  const std::span<const std::uint8_t> leading = data.first(first);
  if (std::any_of(leading.begin(), leading.end(), [](std::uint8_t b) { return b != 0; })) {
    return core::Fail(ErrUnknownLayout);
  }
  NALUnits units;
  std::size_t begin = first + 3;
  // Without a further start code next is data.size(), so begin ends up past it and the loop stops.
  while (begin <= data.size()) {
    const std::size_t next = findStartCode(data, begin);
    std::size_t end = next;
    // Also removes the first zero of a four-byte start code: 67 42 00 00 00 01 gives the unit 67
    // 42.
    while (end > begin && data[end - 1] == 0)
      --end;
    if (end > begin) units.push_back(data.subspan(begin, end - begin));
    begin = next + 3;
  }
  return units;
}

bool isKeyframe(std::span<const std::uint8_t> data) {
  const core::Result<NALUnits> units = splitNALs(data);
  return units.has_value() && std::any_of(units->begin(), units->end(),
                                          [](NALUnit nal) { return nalType(nal) == kNALIDR; });
}

void appendAnnexB(core::Bytes& out, NALUnit nal) {
  out.insert(out.end(), kStartCode.begin(), kStartCode.end());
  out.insert(out.end(), nal.begin(), nal.end());
}

}  // namespace ovrix::encode
