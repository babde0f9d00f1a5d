#include "capture/gdi_win.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "capture/monitors_win.h"
#include "core/winapi_win.h"

namespace ovrix::capture {
namespace {

constexpr DWORD kCopyWithLayered = SRCCOPY | CAPTUREBLT;  // layered windows included

struct objectDelete {
  void operator()(HGDIOBJ object) const { DeleteObject(object); }
};
// A GDI bitmap that is deleted on every way out.
using bitmapHandle = std::unique_ptr<std::remove_pointer_t<HBITMAP>, objectDelete>;

// The device contexts and DIB section of one picture size. Freed in the
// reverse order of acquisition, from any partly acquired state.
struct surface {
  HDC screenDC = nullptr;    // the whole screen
  HDC memDC = nullptr;       // compatible with screenDC, holding bitmap
  HBITMAP bitmap = nullptr;  // the DIB section
  HGDIOBJ oldBmp = nullptr;  // what memDC held before bitmap
  std::span<std::uint8_t> bits;

  surface() = default;
  surface(const surface&) = delete;
  surface& operator=(const surface&) = delete;
  ~surface() {
    if (memDC != nullptr) {
      if (oldBmp != nullptr) SelectObject(memDC, oldBmp);
      DeleteDC(memDC);
    }
    if (bitmap != nullptr) DeleteObject(bitmap);
    if (screenDC != nullptr) ReleaseDC(nullptr, screenDC);
  }
};

class GdiCapturer final : public Capturer, public PointerSwitch {
 public:
  GdiCapturer(const MonitorEntry& entry, GDIOptions options)
      : options_(std::move(options)),
        hmon_(entry.Handle),
        x_(entry.Info.X),
        y_(entry.Info.Y),
        w_(entry.Info.W),
        h_(entry.Info.H) {}
  GdiCapturer(const GdiCapturer&) = delete;
  GdiCapturer& operator=(const GdiCapturer&) = delete;
  ~GdiCapturer() override { (void)Close(); }

  // Makes the surface for w_ x h_; on failure nothing is held.
  [[nodiscard]] core::Status alloc();
  void free() { surface_.reset(); }

  // Capturer interface.
  core::Status Close() override;
  [[nodiscard]] core::Result<Frame> Next(std::stop_token token) override;

  // PointerSwitch interface.
  void ShowPointerWhen(std::function<bool()> show) override { showPointer_ = std::move(show); }

 private:
  [[nodiscard]] core::Clock::time_point now() const {
    return options_.Now ? options_.Now() : core::Clock::now();
  }
  void overlay();
  void drawPointer();

  const GDIOptions options_;
  const MonitorHandle hmon_;
  int x_;  // the monitor rectangle, read again at every grab
  int y_;
  int w_;
  int h_;
  std::unique_ptr<surface> surface_;  // null after a failed alloc and after Close
  bool closed_ = false;
  core::Clock::time_point lastGrab_{};
  std::vector<std::uint8_t> prev_;  // the previous picture, pointer included
  std::function<bool()> showPointer_;
};

core::Status GdiCapturer::alloc() {
  if (w_ <= 0 || h_ <= 0) return core::Fail(core::Errorf("gdi: bad monitor size {}x{}", w_, h_));
  auto made = std::make_unique<surface>();
  made->screenDC = GetDC(nullptr);
  if (made->screenDC == nullptr) return core::Fail(core::Errorf("GetDC: {}", core::LastError()));
  made->memDC = CreateCompatibleDC(made->screenDC);
  if (made->memDC == nullptr) {
    return core::Fail(core::Errorf("CreateCompatibleDC: {}", core::LastError()));
  }
  BITMAPINFO format{};
  format.bmiHeader.biSize = sizeof format.bmiHeader;
  format.bmiHeader.biWidth = w_;
  format.bmiHeader.biHeight = -h_;  // top-down: row 0 is the top row
  format.bmiHeader.biPlanes = 1;
  format.bmiHeader.biBitCount = 32;
  format.bmiHeader.biCompression = BI_RGB;
  void* pixels = nullptr;
  made->bitmap = CreateDIBSection(made->screenDC, &format, DIB_RGB_COLORS, &pixels, nullptr, 0);
  if (made->bitmap == nullptr || pixels == nullptr) {
    return core::Fail(core::Errorf("CreateDIBSection: {}", core::LastError()));
  }
  made->bits = {static_cast<std::uint8_t*>(pixels),
                static_cast<std::size_t>(w_) * static_cast<std::size_t>(h_) * 4};
  made->oldBmp = SelectObject(made->memDC, made->bitmap);
  surface_ = std::move(made);
  return {};
}

core::Status GdiCapturer::Close() {
  if (closed_) return {};
  closed_ = true;
  free();
  prev_ = {};
  return {};
}

core::Result<Frame> GdiCapturer::Next(std::stop_token token) {
  if (token.stop_requested()) return core::Fail(core::ErrCancelled);
  if (closed_) return core::Fail(core::Error::New("gdi: capturer closed"));

  const core::Clock::duration wait = paceWait(lastGrab_, now(), options_.Interval);
  if (wait > core::Clock::duration::zero()) {
    auto slept = options_.Sleep ? options_.Sleep(token, wait) : core::SleepFor(token, wait);
    if (!slept) return core::Fail(slept.error());
  }
  lastGrab_ = now();

  const std::optional<Monitor> rect = options_.Rect ? options_.Rect(hmon_) : currentRect(hmon_);
  if (!rect) return core::Fail(ErrMonitorGone);
  if (rect->W != w_ || rect->H != h_) {
    free();
    x_ = rect->X;
    y_ = rect->Y;
    w_ = rect->W;
    h_ = rect->H;
    // A rotated monitor keeps the byte count: compare with nothing.
    prev_.clear();
    if (auto made = alloc(); !made) return core::Fail(made.error());
    return core::Fail(ErrMonitorSizeChanged);
  }
  x_ = rect->X;
  y_ = rect->Y;

  // Without a surface (its remaking failed) nothing can be copied.
  if (!surface_ ||
      BitBlt(surface_->memDC, 0, 0, w_, h_, surface_->screenDC, x_, y_, kCopyWithLayered) == 0) {
    return core::Fail(ErrDesktopUnavailable);
  }
  overlay();

  const std::span<const std::uint8_t> bits = surface_->bits;
  const bool changed =
      prev_.size() != bits.size() || std::memcmp(prev_.data(), bits.data(), bits.size()) != 0;
  if (changed) prev_.assign(bits.begin(), bits.end());  // keeps its capacity once grown
  return Frame{bits, w_, h_, 4 * w_, changed};
}

void GdiCapturer::overlay() {
  if (showPointer_ && showPointer_()) drawPointer();
}

void GdiCapturer::drawPointer() {
  CURSORINFO cursor{};
  cursor.cbSize = sizeof cursor;
  if (GetCursorInfo(&cursor) == 0 || (cursor.flags & CURSOR_SHOWING) == 0 ||
      cursor.hCursor == nullptr) {
    return;
  }
  ICONINFO icon{};
  if (GetIconInfo(cursor.hCursor, &icon) == 0) return;
  const bitmapHandle mask(icon.hbmMask);
  const bitmapHandle colour(icon.hbmColor);
  DrawIconEx(surface_->memDC, cursor.ptScreenPos.x - x_ - static_cast<int>(icon.xHotspot),
             cursor.ptScreenPos.y - y_ - static_cast<int>(icon.yHotspot), cursor.hCursor, 0, 0, 0,
             nullptr, DI_NORMAL);
}

}  // namespace

core::Result<std::unique_ptr<Capturer>> openGDI(int index, GDIOptions options) {
  auto entry = monitorAt(index);
  if (!entry) return core::Fail(entry.error());
  auto capturer = std::make_unique<GdiCapturer>(*entry, std::move(options));
  if (auto made = capturer->alloc(); !made) return core::Fail(made.error());
  return capturer;
}

}  // namespace ovrix::capture
