#include "capture/display_x11.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>

#include "capture/capture.h"
#include "core/text.h"

namespace ovrix::capture {
namespace {

// The per-connection error hook: every error is taken as handled, so Xlib
// neither calls the process-wide handler nor lets the request succeed.
int swallowError(Display* /*display*/, xError* /*error*/, XExtCodes* /*codes*/, int* result) {
  *result = 0;
  return 1;
}

}  // namespace

core::Result<Connection> Connection::Open(const std::string& name) {
  const char* env = std::getenv("DISPLAY");
  if (name.empty() && (env == nullptr || *env == '\0')) {
    return core::Fail(core::Errorf("x11: DISPLAY is not set: {}", ErrDesktopUnavailable));
  }
  Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (display == nullptr) {
    return core::Fail(core::Errorf("x11: cannot open display {}: {}",
                                   core::Quote(name.empty() ? env : name), ErrDesktopUnavailable));
  }
  Connection connection(display);
  // A private extension slot gives the connection an error hook of its own.
  XExtCodes* codes = XAddExtension(display);
  if (codes == nullptr) {
    return core::Fail(core::Errorf("x11: cannot install an error hook: {}", ErrDesktopUnavailable));
  }
  XESetError(display, codes->extension, swallowError);
  return connection;
}

Window Connection::Root() const {
  return DefaultRootWindow(display_.get());
}

core::Result<bool> Connection::WaitForEvents(std::stop_token token, core::Clock::duration limit) {
  if (token.stop_requested()) return core::Fail(core::ErrCancelled);
  Display* display = display_.get();
  if (XEventsQueued(display, QueuedAfterFlush) > 0) return true;
  // The cancellation reaches poll through an eventfd, made only when the
  // token can be cancelled at all.
  struct eventFd {
    int n;
    ~eventFd() {
      if (n >= 0) close(n);
    }
  } wake{token.stop_possible() ? eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1};
  std::optional<std::stop_callback<std::function<void()>>> waker;
  if (wake.n >= 0) {
    waker.emplace(token, [n = wake.n] {
      const std::uint64_t one = 1;
      (void)!write(n, &one, sizeof one);
    });
  }
  pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake.n, POLLIN, 0}};
  const core::Clock::time_point deadline = core::Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - core::Clock::now());
    const int ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 60'000));
    const int ready = poll(fds, wake.n >= 0 ? 2 : 1, ms);
    if (ready < 0 && errno == EINTR) continue;
    if (token.stop_requested()) return core::Fail(core::ErrCancelled);
    if (ready > 0) return true;
    if (ready < 0 || core::Clock::now() >= deadline) return false;
  }
}

void Connection::Closer::operator()(Display* display) const {
  XCloseDisplay(display);
}

}  // namespace ovrix::capture
