/*
 * Answers idle-time queries over one X connection that is opened by the first query and kept for
 * later ones. The mutex is held for the whole query, opening included, so concurrent callers are
 * served one after another.
 */
#include "ui/idle_x11.h"

#include <X11/extensions/scrnsaver.h>

#include <optional>
#include <utility>

#include "capture/display_x11.h"

namespace ovrix::ui {

struct IdleTime::Conn {
  capture::Connection x;
  // Whether the server has the extension; asked once per connection.
  bool extension = false;
};

IdleTime::IdleTime(std::string display) : display_(std::move(display)) {}

// Defined here because deleting the unique_ptr's Conn needs the complete type, which the header
// only declares.
IdleTime::~IdleTime() = default;

core::Result<std::chrono::milliseconds> IdleTime::SinceLastInput() {
  std::lock_guard lock(mu_);
  if (!conn_) {
    auto x = capture::Connection::Open(display_);
    if (!x) return core::Fail(core::Errorf("idle time: {}", x.error()));
    int event_base = 0;
    int error_base = 0;
    const bool extension = XScreenSaverQueryExtension(x->Get(), &event_base, &error_base) != 0;
    // Set only after a successful open, so a failed one leaves conn_ null and the next call tries
    // again. A missing extension is kept too: later calls fail without asking the server.
    conn_ = std::make_unique<Conn>(Conn{.x = std::move(*x), .extension = extension});
  }
  if (!conn_->extension) return core::Fail(core::Errorf("idle time: {}", ErrNoIdleTime));
  // A stack value instead of XScreenSaverAllocInfo's: the call only fills it.
  XScreenSaverInfo info{};
  if (XScreenSaverQueryInfo(conn_->x.Get(), conn_->x.Root(), &info) == 0) {
    return core::Fail(core::Error::New("idle time: the X server did not answer the query"));
  }
  return std::chrono::milliseconds(info.idle);
}

}  // namespace ovrix::ui
