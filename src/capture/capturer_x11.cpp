#include "capture/capturer_x11.h"

#include <cassert>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "capture/damage_x11.h"
#include "capture/display_x11.h"
#include "capture/grabber_x11.h"
#include "capture/monitors.h"
#include "capture/monitors_x11.h"
#include "capture/pointer_sprite.h"
#include "capture/pointer_x11.h"

namespace ovrix::capture {
namespace {

class X11Capturer final : public Capturer, public PointerSwitch {
 public:
  // For openX11: parts made on connection, for the monitor of entry.
  X11Capturer(Connection connection, const MonitorEntry& entry, std::unique_ptr<Grabber> grabber,
              std::unique_ptr<DamageWatch> damage, std::unique_ptr<PointerReader> pointer_reader,
              const X11Options& options);
  X11Capturer(const X11Capturer&) = delete;
  X11Capturer& operator=(const X11Capturer&) = delete;
  ~X11Capturer() override;

  core::Status Close() override;
  [[nodiscard]] core::Result<Frame> Next(std::stop_token token) override;
  void ShowPointerWhen(std::function<bool()> show) override;

 private:
  // Reads the screen if it may have changed; true if it was read.
  [[nodiscard]] core::Result<bool> refresh();
  // Brings the drawn pointer up to date; true if any picture pixel changed.
  bool composePointer(std::span<std::uint8_t> pixels);
  // Compares with prev_ and keeps a copy; for servers without DAMAGE.
  bool differs(std::span<const std::uint8_t> pixels);
  // Whether the pointer is to be drawn now.
  bool showPointer() const { return pointer_ && show_pointer_ && show_pointer_(); }
  // Whether nothing can have changed but what the server will send an event
  // for: then Next may wait for one.
  bool quiet() const;

  // Declared first so that it is closed last: everything below uses it.
  std::optional<Connection> connection_;
  const MonitorHandle handle_;
  int x_;
  int y_;
  int w_;
  int h_;
  std::unique_ptr<Grabber> grabber_;
  std::unique_ptr<DamageWatch> damage_;     // null: compare pictures instead
  std::unique_ptr<PointerReader> pointer_;  // null: the pointer is never drawn
  const core::Clock::duration interval_;
  const core::Clock::duration idle_wait_;

  std::function<bool()> show_pointer_;
  bool pointer_shown_ = false;  // whether the last picture was composed with it
  PointerSprite sprite_;
  int pointer_x_ = 0;  // where the sprite was drawn, picture coordinates
  int pointer_y_ = 0;
  unsigned long pointer_serial_ = 0;

  std::vector<std::uint8_t> prev_;         // the previous picture, without DAMAGE only
  core::Clock::time_point last_grab_{};    // the last look at the screen
  core::Clock::time_point last_change_{};  // the last look that found a change
  bool waited_out_ = false;                // the last look came after a wait for news ran out
  bool fresh_ = true;                      // the next picture is read in full and counts as changed
  bool closed_ = false;
  std::thread::id thread_;  // the thread of the first Next
};

}  // namespace

core::Result<std::unique_ptr<Capturer>> openX11(int index, GrabMethod method,
                                                const X11Options& options) {
  auto connection = Connection::Open(options.DisplayName);
  if (!connection) return core::Fail(connection.error());
  Display* display = connection->Get();
  const Window root = connection->Root();
  auto listed = readMonitors(display, root);
  if (!listed) return core::Fail(listed.error());
  auto sorted = sortMonitors(std::move(*listed));
  if (!sorted) return core::Fail(sorted.error());
  auto entry = monitorAt(*sorted, index);
  if (!entry) return core::Fail(entry.error());
  const Monitor& monitor = entry->Info;
  if (monitor.W <= 0 || monitor.H <= 0) {
    return core::Fail(core::Errorf("x11: bad monitor size {}x{}", monitor.W, monitor.H));
  }
  auto grabber = method == GrabMethod::kShm ? makeShmGrabber(display, root, monitor.W, monitor.H)
                                            : makeImageGrabber(display, root, monitor.W, monitor.H);
  if (!grabber) return core::Fail(grabber.error());
  // Both are optional: without DAMAGE pictures are compared, without XFixes
  // no pointer is drawn.
  auto damage = DamageWatch::Create(display, root);
  auto reader = PointerReader::Create(display, root);
  return std::make_unique<X11Capturer>(std::move(*connection), *entry, std::move(*grabber),
                                       damage ? std::move(*damage) : nullptr,
                                       reader ? std::move(*reader) : nullptr, options);
}

X11Capturer::X11Capturer(Connection connection, const MonitorEntry& entry,
                         std::unique_ptr<Grabber> grabber, std::unique_ptr<DamageWatch> damage,
                         std::unique_ptr<PointerReader> pointer_reader, const X11Options& options)
    : connection_(std::move(connection)),
      handle_(entry.Handle),
      x_(entry.Info.X),
      y_(entry.Info.Y),
      w_(entry.Info.W),
      h_(entry.Info.H),
      grabber_(std::move(grabber)),
      damage_(std::move(damage)),
      pointer_(std::move(pointer_reader)),
      interval_(options.Interval),
      idle_wait_(options.IdleWait) {}

X11Capturer::~X11Capturer() {
  Close();
}

core::Status X11Capturer::Close() {
  if (closed_) return {};
  closed_ = true;
  // Everything made on the connection goes before it.
  pointer_.reset();
  damage_.reset();
  grabber_.reset();
  connection_.reset();
  prev_ = {};
  return {};
}

void X11Capturer::ShowPointerWhen(std::function<bool()> show) {
  show_pointer_ = std::move(show);
}

core::Result<Frame> X11Capturer::Next(std::stop_token token) {
  if (token.stop_requested()) return core::Fail(core::ErrCancelled);
  if (closed_) return core::Fail(core::Error::New("x11: capturer closed"));
  if (thread_ == std::thread::id{}) thread_ = std::this_thread::get_id();
  assert(thread_ == std::this_thread::get_id() && "X11Capturer::Next called on another thread");

  // One look per interval; a look after a wait for news that nothing ended
  // does not count, so that a change right after it is taken at once.
  const core::Clock::time_point since = waited_out_ ? last_change_ : last_grab_;
  const core::Clock::duration wait = paceWait(since, core::Clock::now(), interval_);
  if (wait > core::Clock::duration::zero()) {
    if (auto slept = core::SleepFor(token, wait); !slept) return core::Fail(slept.error());
  }
  waited_out_ = false;
  if (idle_wait_ > core::Clock::duration::zero() && quiet()) {
    auto news = connection_->WaitForEvents(token, idle_wait_);
    if (!news) return core::Fail(news.error());
    waited_out_ = !*news;
  }
  last_grab_ = core::Clock::now();

  // The round trip that also brings in the damage events sent before it.
  auto rect = currentRect(connection_->Get(), connection_->Root(), handle_);
  if (!rect) return core::Fail(rect.error());
  if (!*rect) return core::Fail(ErrMonitorGone);
  const Monitor& now = **rect;
  if (now.W != w_ || now.H != h_) {
    x_ = now.X;
    y_ = now.Y;
    w_ = now.W;
    h_ = now.H;
    sprite_.Forget();
    prev_.clear();
    fresh_ = true;
    if (auto resized = grabber_->Resize(w_, h_); !resized) return core::Fail(resized.error());
    return core::Fail(ErrMonitorSizeChanged);
  }
  if (now.X != x_ || now.Y != y_) {
    x_ = now.X;
    y_ = now.Y;
    fresh_ = true;
  }

  auto read = refresh();
  if (!read) {
    fresh_ = true;
    return core::Fail(read.error());
  }
  const std::span<std::uint8_t> pixels = grabber_->Pixels();
  const bool pointer_changed = composePointer(pixels);
  const bool changed = damage_ ? fresh_ || *read || pointer_changed : differs(pixels) || fresh_;
  fresh_ = false;
  if (changed) last_change_ = last_grab_;
  return Frame{pixels, w_, h_, 4 * w_, changed};
}

bool X11Capturer::quiet() const {
  if (!damage_ || fresh_ || damage_->Pending()) return false;
  const bool shown = showPointer();
  // A pointer switched on or off changes the picture at once; one that is
  // drawn moves without drawing, so it must send events of its own.
  return shown == pointer_shown_ && (!shown || pointer_->Watched());
}

core::Result<bool> X11Capturer::refresh() {
  bool dirty = fresh_ || !damage_;
  if (damage_) {
    auto damaged = damage_->Damaged(Monitor{.X = x_, .Y = y_, .W = w_, .H = h_});
    if (!damaged) return core::Fail(damaged.error());
    dirty = dirty || *damaged;
  }
  if (!dirty) return false;
  if (auto grabbed = grabber_->Grab(x_, y_); !grabbed) return core::Fail(grabbed.error());
  sprite_.Forget();  // the new picture has no pointer in it
  return true;
}

bool X11Capturer::composePointer(std::span<std::uint8_t> pixels) {
  std::optional<PointerState> seen;
  pointer_shown_ = showPointer();
  if (pointer_shown_) {
    // A pointer that cannot be read is left out; the picture still counts.
    if (auto read = pointer_->Read(); read) seen = *read;
  }
  if (seen) {
    seen->X -= x_;
    seen->Y -= y_;
    if (sprite_.Drawn() && seen->X == pointer_x_ && seen->Y == pointer_y_ &&
        seen->Serial == pointer_serial_) {
      return false;
    }
  }
  const int stride = 4 * w_;
  bool touched = sprite_.Erase(pixels, stride);
  if (seen) {
    touched = sprite_.Draw(pixels, w_, h_, stride, *seen->Shape, seen->X, seen->Y) || touched;
    pointer_x_ = seen->X;
    pointer_y_ = seen->Y;
    pointer_serial_ = seen->Serial;
  }
  return touched;
}

bool X11Capturer::differs(std::span<const std::uint8_t> pixels) {
  if (prev_.size() == pixels.size() &&
      std::memcmp(prev_.data(), pixels.data(), pixels.size()) == 0) {
    return false;
  }
  prev_.assign(pixels.begin(), pixels.end());
  return true;
}

}  // namespace ovrix::capture
