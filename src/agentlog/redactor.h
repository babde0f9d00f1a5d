// Hiding tokens and credentials before log text reaches the disk.
//
// Redact replaces the value of every "resume", "credential" or "ticket"
// parameter with kHidden, in two shapes, letter case ignored:
//   - a query parameter: "?ticket=abc&lang=en" -> "?ticket=[hidden]&lang=en"
//     (the word follows "?" or "&" and is followed by "=");
//   - a JSON key: {"ticket" : "abc"} -> {"ticket" : "[hidden]"}
//     (white space is allowed around the colon).
// The value is everything up to the next double quote, "&" or white space; an
// empty value is left as it is. Anything else, such as "resume=" that follows
// neither "?" nor "&", is unchanged.
//
// The scan is a single pass without recursion, so lines of any length are safe.
#ifndef OVRIX_AGENTLOG_REDACTOR_H_
#define OVRIX_AGENTLOG_REDACTOR_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/writer.h"

namespace ovrix::agentlog {

inline constexpr std::string_view kHidden = "[hidden]";

[[nodiscard]] std::string Redact(std::string_view text);

// A Writer that passes Redact(data) on to the next writer.
//
// Threads: keeps no state of its own, so it is as thread-safe as the next
// writer.
class Redactor final : public core::Writer {
 public:
  // next must not be null.
  explicit Redactor(std::shared_ptr<core::Writer> next);

  // core::Writer. Returns data.size() (the length given, not the length
  // written) once the next writer has taken the redacted text; otherwise the
  // next writer's error, unchanged.
  [[nodiscard]] core::Result<std::size_t> Write(std::string_view data) override;

 private:
  const std::shared_ptr<core::Writer> next_;
};

}  // namespace ovrix::agentlog

#endif  // OVRIX_AGENTLOG_REDACTOR_H_
