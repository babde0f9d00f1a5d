// How long the person at the PC has left keyboard and mouse alone, from the X
// server's idle time: the MIT-SCREEN-SAVER extension's "idle", the time since
// the server last received input from any device. (The SYNC extension's
// IDLETIME counter reads the same clock, but has to be found by name among
// the server's counters first; this is one request, and a server without
// the extension is told apart plainly.)
//
// The X server does not tell a person's input from input sent through XTest,
// so the technician's own input of an earlier session counts as input at the
// PC too; the time can only come out shorter than the person's own idle time,
// never longer.
//
// Threads: any thread. An IdleTime has one connection of its own to the X
// server (opened on first use, and again after it could not be), used by one
// query at a time; it never waits for the GTK thread.
#ifndef OVRIX_UI_IDLE_X11_H_
#define OVRIX_UI_IDLE_X11_H_

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "core/error.h"

namespace ovrix::ui {

// The X server has no MIT-SCREEN-SAVER extension (it was built or started
// without it), so it cannot tell the idle time: the caller should take the
// time since the last input as unknown, never as long ago.
inline const core::Error& ErrNoIdleTime =
    core::Sentinel("x11: the X server has no MIT-SCREEN-SAVER extension to tell the idle time");

class IdleTime {
 public:
  // display: the X display's name; empty for $DISPLAY.
  explicit IdleTime(std::string display = {});
  IdleTime(const IdleTime&) = delete;
  IdleTime& operator=(const IdleTime&) = delete;
  ~IdleTime();

  // The time since the last keyboard or mouse input at the PC. Fails
  // wrapping ErrNoIdleTime without the extension, and with the connection's
  // error (wrapping capture::ErrDesktopUnavailable) when the server cannot be
  // reached.
  [[nodiscard]] core::Result<std::chrono::milliseconds> SinceLastInput();

 private:
  struct Conn;

  const std::string display_;
  std::mutex mu_;  // guards conn_ and its use
  std::unique_ptr<Conn> conn_;
};

}  // namespace ovrix::ui

#endif  // OVRIX_UI_IDLE_X11_H_
