// The asynchronous log writer: every log line of the process goes through it,
// and no caller ever waits for the disk.
//
// Write copies the line into a bounded queue (a full queue drops it) and
// returns at once; one writer thread hands the lines, in order, to the writer
// behind it. Close(limit) lets the lines already queued go out for at most
// limit; lines written after Close are dropped.
//
// Threads: Write and Close from any thread. The writer thread holds its own
// share of the queue and the writer, so a writer that hangs delays only
// itself: Close returns after its limit and the thread is left to finish.
#ifndef OVRIX_UI_CONSOLE_H_
#define OVRIX_UI_CONSOLE_H_

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "core/cancel.h"
#include "core/queue.h"
#include "core/signal.h"
#include "core/writer.h"

namespace ovrix::ui {

class Console final : public core::Writer {
 public:
  Console(std::shared_ptr<core::Writer> out, std::size_t capacity);
  // Closes with a short limit if Close was not called.
  ~Console() override;
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Always reports the whole length, whether the line was queued or dropped.
  [[nodiscard]] core::Result<std::size_t> Write(std::string_view data) override;
  void Close(core::Clock::duration limit);

 private:
  struct Shared {
    explicit Shared(std::size_t capacity) : queue(capacity) {}
    core::Queue<std::string> queue;  // closed by Close: the writer drains it and ends
    core::Signal done;
  };

  const std::shared_ptr<Shared> shared_;
  std::atomic<bool> closed_{false};
};

}  // namespace ovrix::ui

#endif  // OVRIX_UI_CONSOLE_H_
