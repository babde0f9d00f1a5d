// A byte sink in a chain of writers (redaction, the asynchronous log writer,
// a log file): each takes bytes and passes them on, or fails with an Error.
#ifndef OVRIX_CORE_WRITER_H_
#define OVRIX_CORE_WRITER_H_

#include <cstddef>
#include <string_view>

#include "core/error.h"

namespace ovrix::core {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes data; returns how many bytes of data were taken, or an Error.
  // Whether a writer may be called from several threads at once is stated by
  // each implementation.
  [[nodiscard]] virtual Result<std::size_t> Write(std::string_view data) = 0;
};

}  // namespace ovrix::core

#endif  // OVRIX_CORE_WRITER_H_
