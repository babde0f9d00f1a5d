// The control channel: the viewer's messages on "input", and the gate that
// decides when the technician's input reaches the PC.
#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

#include "core/log.h"
#include "session/media.h"
#include "session/texts.h"

namespace ovrix::session {
namespace {

// The pixel a fraction of a monitor's size reaches along one axis, 0 .. size - 1
// from its start; a fraction that is not a number counts as 0.
std::int64_t pixelAt(int start, int size, double fraction) {
  // Half of a 1920-pixel side gives offset 960; a fraction of 1.0 gives 1920, which is cut to
  // 1919, the last pixel.
  double offset = std::floor(static_cast<double>(size) * fraction);
  // The negated test is also true for a NaN, which offset <= 0 would let through to the integer
  // cast.
  if (!(offset > 0)) offset = 0;
  offset = std::min(offset, static_cast<double>(std::max(size - 1, 0)));
  return start + static_cast<std::int64_t>(offset);
}

}  // namespace

// Runs op with input_mu_ held and returns true, or returns false without running it when the gate
// is closed. setHold, setPick and halt change the gate's flags under the same lock, so op can't
// overlap those changes. op may get a null Input.
bool mediaSession::withInput(const std::function<void(session::Input*)>& op) {
  std::lock_guard lock(input_mu_);
  if (!live_ || hold_ || pick_ || halted_) return false;
  op(cfg_.Input.get());
  return true;
}

void mediaSession::notice(const std::string& text) {
  (void)trySendControl(protocol::Control{.T = "notice", .Text = text});
}

void mediaSession::onControl(std::span<const std::uint8_t> message) {
  const std::string_view text(reinterpret_cast<const char*>(message.data()), message.size());
  core::Result<protocol::Control> parsed = protocol::ParseControl(text);
  if (!parsed) return;
  const protocol::Control& c = *parsed;

  if (c.T == "m") {
    // The geometry is worked out before the gate, which never waits for a listing.
    const std::optional<streamGeometry> g = geometry();
    if (!g) return;
    const input::Absolute to = input::MapToVirtual(g->monitor, c.X, c.Y, g->bounds);
    (void)withInput([&](session::Input* in) {
      if (in) in->MoveTo(to.X, to.Y);
      // Kept in desktop pixels for the own-window test of a later press: a monitor at X 1920, 1280
      // wide, with fraction 0.25 gives 2240. It is updated even without an injector.
      last_pt_ = {pixelAt(g->monitor.X, g->monitor.W, c.X),
                  pixelAt(g->monitor.Y, g->monitor.H, c.Y)};
      have_pt_ = true;
    });
  } else if (c.T == "b") {
    if (c.B < 0 || c.B > 2) return;  // left, middle and right are all there is
    bool held_back = false;
    (void)withInput([&](session::Input* in) {
      const ScreenPoint at{static_cast<std::int32_t>(last_pt_.X),
                           static_cast<std::int32_t>(last_pt_.Y)};
      if (c.D && cfg_.OwnWindowAt && cfg_.OwnWindowAt(at, have_pt_)) {
        // The press is remembered so that its release is dropped too, even if the pointer has left
        // the window by then.
        dropped_.insert(c.B);
        held_back = true;
        return;
      }
      if (!c.D && dropped_.erase(c.B) > 0) return;
      if (in) in->Button(c.B, c.D);
    });
    if (held_back) notice(texts::kOwnWindowNotice);
  } else if (c.T == "k") {
    bool blocked_now = false;
    (void)withInput([&](session::Input* in) {
      if (c.D && cfg_.OwnForeground && cfg_.OwnForeground()) {
        // Only the first blocked press releases what is held and leads to a notice; later ones are
        // just dropped until a key event gets through.
        if (!keys_blocked_) {
          if (in) in->ReleaseAll();
          keys_blocked_ = true;
          blocked_now = true;
        }
        dropped_keys_.insert(c.VK);
        return;
      }
      if (!c.D && dropped_keys_.erase(c.VK) > 0) return;
      keys_blocked_ = false;
      // A key held while the foreground changes may repeat its press, and that one goes through:
      // the key must leave the set, or its release would be swallowed and the key stay down.
      if (c.D) dropped_keys_.erase(c.VK);
      if (in) in->Key(c.VK, c.D);
    });
    if (blocked_now) notice(texts::kOwnWindowNotice);
  } else if (c.T == "w") {
    (void)withInput([&](session::Input* in) {
      if (in) in->Wheel(c.DY);
    });
  } else if (c.T == "ping") {
    (void)trySendControl(protocol::Control{.T = "pong", .TS = c.TS});
  } else if (c.T == "monitor") {
    // Served off the channel's thread, which never waits for a listing.
    if (withInput([](session::Input*) {})) {
      requestMonitor(c.Monitor);
    } else {
      requestMonitor(std::nullopt);
    }
  } else if (c.T == "pointer") {
    setShowPointer(c.Show);
  } else if (c.T == "quality") {
    setQuality(c.Quality);
  } else if (c.T == "sas") {
    sendSAS();
  } else if (c.T == "probe") {
    if (cfg_.Probe) (void)withInput([&](session::Input*) { cfg_.Probe(c.W); });
  } else if (c.T == "bye") {
    loop_->Post([session = &s_, self = shared_from_this()] { session->onBye(self); });
  } else if (c.T == "page-left") {
    // Input stops here at once, before the loop gets to the task below.
    halt();
    loop_->Post([session = &s_, self = shared_from_this()] {
      if (session->media_ != self) return;
      if (session->unattended()) {
        (void)session->endUnattended(Session::kOutcomePageLeft, "");
      } else {
        session->endMedia("", "");
      }
    });
  }
}

void mediaSession::sendSAS() {
  if (!cfg_.SAS) {
    notice(texts::kSASNeedsInstall);
    return;
  }
  // Stays empty when the gate is closed, which passes without a notice; only a failed call is
  // reported.
  std::optional<core::Status> sent;
  (void)withInput([&](session::Input*) { sent = cfg_.SAS(); });
  if (!sent || *sent) return;
  core::Logf("Ctrl+Alt+Del: {}", sent->error());
  notice(texts::kSASFailed);
}

}  // namespace ovrix::session
