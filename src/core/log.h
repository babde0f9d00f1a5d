// The process-wide logger front.
//
// Logf formats one line, stamps it with the local date and time as
// "YYYY/MM/DD HH:MM:SS ", ends it with a line feed and hands it to the current
// sink. The start-up replaces the sink (redaction, the asynchronous writer and
// the log file sit behind it); until then lines go to standard error.
//
// Any thread may log. Sinks receive concurrent Write calls and must be
// thread-safe; Logf holds no lock while the sink runs.
#ifndef OVRIX_CORE_LOG_H_
#define OVRIX_CORE_LOG_H_

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace ovrix::core {

class LogSink {
 public:
  virtual ~LogSink() = default;
  // One whole line, line feed included.
  virtual void Write(std::string_view line) = 0;
};

// Writes each line to standard error.
class StderrSink final : public LogSink {
 public:
  void Write(std::string_view line) override;
};

// Drops every line.
class DiscardSink final : public LogSink {
 public:
  void Write(std::string_view) override {}
};

// Installs sink (null means discard) and returns the one it replaces.
std::shared_ptr<LogSink> SetLogSink(std::shared_ptr<LogSink> sink);

// "YYYY/MM/DD HH:MM:SS " for the given moment in local time.
[[nodiscard]] std::string LogPrefix(std::chrono::system_clock::time_point when);

// Stamps message and hands it to the sink (one line; a line feed is added
// unless the message already ends with one).
void LogLine(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace ovrix::core

#endif  // OVRIX_CORE_LOG_H_
