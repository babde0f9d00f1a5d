#include "core/log.h"

#include <atomic>
#include <cstdio>

#include "core/local_time.h"

namespace ovrix::core {
namespace {

// The one process-wide sink. An atomic shared_ptr lets a line in flight keep
// the sink it started with while another thread installs a new one.
// Never destroyed, so that a thread still logging while the process exits
// finds a sink.
std::atomic<std::shared_ptr<LogSink>>& CurrentSink() {
  static auto& sink = *new std::atomic<std::shared_ptr<LogSink>>(std::make_shared<StderrSink>());
  return sink;
}

}  // namespace

void StderrSink::Write(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::shared_ptr<LogSink> SetLogSink(std::shared_ptr<LogSink> sink) {
  if (!sink) sink = std::make_shared<DiscardSink>();
  return CurrentSink().exchange(std::move(sink));
}

std::string LogPrefix(std::chrono::system_clock::time_point when) {
  const std::tm tm = LocalTime(std::chrono::system_clock::to_time_t(when));
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void LogLine(std::string_view message) {
  std::string line = LogPrefix(std::chrono::system_clock::now());
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  CurrentSink().load()->Write(line);
}

}  // namespace ovrix::core
