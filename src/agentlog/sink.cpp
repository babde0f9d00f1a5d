/*
 * Forwards each line as given to the shared writer.
 */
#include "agentlog/sink.h"

#include <cassert>
#include <utility>

namespace ovrix::agentlog {

WriterSink::WriterSink(std::shared_ptr<core::Writer> out) : out_(std::move(out)) {
  // Tests out_ because the move has already left out null.
  assert(out_ != nullptr);
}

void WriterSink::Write(std::string_view line) {
  static_cast<void>(out_->Write(line));
}

}  // namespace ovrix::agentlog
