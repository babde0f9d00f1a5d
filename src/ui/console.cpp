#include "ui/console.h"

#include <chrono>

#include "core/thread.h"

namespace ovrix::ui {

Console::Console(std::shared_ptr<core::Writer> out, std::size_t capacity)
    : shared_(std::make_shared<Shared>(capacity)) {
  core::Go([shared = shared_, out = std::move(out)] {
    // Recv fails once Close has closed the queue and every queued line is out.
    for (core::Result<std::string> line; (line = shared->queue.Recv({}));) {
      (void)out->Write(*line);  // a log has nowhere to report its own failure
    }
    shared->done.Set();
  });  // owns only its shares; see the class comment
}

Console::~Console() {
  Close(std::chrono::milliseconds(500));
}

core::Result<std::size_t> Console::Write(std::string_view data) {
  if (!data.empty() && !closed_.load()) (void)shared_->queue.TrySend(std::string(data));
  return data.size();
}

void Console::Close(core::Clock::duration limit) {
  if (closed_.exchange(true)) return;
  shared_->queue.Close();
  (void)shared_->done.WaitFor(limit);
}

}  // namespace ovrix::ui
