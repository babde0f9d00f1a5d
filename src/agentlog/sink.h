// A core::LogSink that writes each line to a core::Writer, so that core::Logf
// lines reach the log file (through the redactor) synchronously.
#ifndef OVRIX_AGENTLOG_SINK_H_
#define OVRIX_AGENTLOG_SINK_H_

#include <memory>
#include <string_view>

#include "core/log.h"
#include "core/writer.h"

namespace ovrix::agentlog {

// Threads: LogSink calls arrive on any thread, so the writer must be
// thread-safe (File is; a Redactor over a File is).
class WriterSink final : public core::LogSink {
 public:
  // out must not be null; the sink shares its ownership, so a line in flight
  // keeps it alive after the sink is replaced.
  explicit WriterSink(std::shared_ptr<core::Writer> out);

  // Writes line; a write error is dropped, since a logger has nowhere to
  // report it.
  void Write(std::string_view line) override;

 private:
  const std::shared_ptr<core::Writer> out_;
};

}  // namespace ovrix::agentlog

#endif  // OVRIX_AGENTLOG_SINK_H_
