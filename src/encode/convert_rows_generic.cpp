// Row converters for processors without vector converters of their own: the
// scalar one only.
#include <span>

#include "encode/convert_rows.h"

namespace ovrix::encode {

std::span<const RowConverter> rowConverters() noexcept {
  return {&scalarRowConverter(), 1};
}

}  // namespace ovrix::encode
