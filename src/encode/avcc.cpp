// Reading the parameter sets out of an avcC decoder configuration record.
#include <cstddef>
#include <cstdint>
#include <span>

#include "encode/nal.h"

namespace ovrix::encode {
namespace {

// Reads count entries (16-bit big-endian length, then that many bytes) from
// record at pos into units; false if one is empty or does not fit.
bool readEntries(std::span<const std::uint8_t> record, std::size_t& pos, unsigned count,
                 NALUnits& units) {
  for (unsigned i = 0; i < count; ++i) {
    if (record.size() - pos < 2) return false;
    const std::size_t length = (std::size_t{record[pos]} << 8) | std::size_t{record[pos + 1]};
    pos += 2;
    if (length == 0 || length > record.size() - pos) return false;
    units.push_back(record.subspan(pos, length));
    pos += length;
  }
  return true;
}

}  // namespace

core::Result<NALUnits> splitAvcC(std::span<const std::uint8_t> record) {
  // Bytes 0 to 4: version, profile, compatibility, level, length size.
  if (record.size() < 7) return core::Fail(ErrMalformedAvcC);
  NALUnits units;
  std::size_t pos = 6;
  if (!readEntries(record, pos, record[5] & 0x1Fu, units)) return core::Fail(ErrMalformedAvcC);
  if (pos >= record.size()) return core::Fail(ErrMalformedAvcC);
  const unsigned pps_count = record[pos++];
  if (!readEntries(record, pos, pps_count, units)) return core::Fail(ErrMalformedAvcC);
  return units;
}

}  // namespace ovrix::encode
