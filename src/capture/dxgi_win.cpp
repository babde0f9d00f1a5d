/*
 * Reads one monitor through a thread that owns the graphics objects and answers one picture
 * request at a time. Opening moves a duplicator into a block shared with that thread, which
 * reports how its set-up went and then loops: wait for a request, build a frame, publish it. A
 * picture travels from the acquired surface through a staging texture into a plain byte copy, and
 * into a second copy when the pointer is drawn. Both sides signal through flags under one mutex
 * and one condition variable, and the caller's waits are bounded, so a stalled driver call delays
 * it only for a while.
 */
#include "capture/dxgi_win.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "capture/cursor.h"
#include "capture/monitors_win.h"
#include "core/log.h"
#include "core/thread.h"

namespace ovrix::capture {
namespace {

using Microsoft::WRL::ComPtr;

// Has to stay well below AnswerLimit (3 s by default), or an idle desktop would look like a thread
// that does not answer.
constexpr UINT kAcquireTimeoutMs = 100;
// At this limit a row is 65536 bytes and a picture 1 GiB, so 4 * w still fits an int.
constexpr int kMaxSide = 16384;

// Runs a function when the scope ends, on every way out.
template <typename F>
class atExit {
 public:
  explicit atExit(F fn) : fn_(std::move(fn)) {}
  // A copy would run the function a second time.
  atExit(const atExit&) = delete;
  atExit& operator=(const atExit&) = delete;
  ~atExit() { fn_(); }

 private:
  F fn_;
};

// The capture thread's view of one duplicated output. Only the capture thread
// touches it; it outlives the capturer when that thread is left behind.
struct duplicator {
  MonitorEntry entry;
  std::function<core::Result<DuplicationObjects>(const MonitorEntry&)> duplicate;

  // Released by cleanup in this order: staging, dup, devCtx, device.
  ComPtr<ID3D11Device> device;
  ComPtr<ID3D11DeviceContext> devCtx;
  ComPtr<IDXGIOutputDuplication> dup;
  ComPtr<ID3D11Texture2D> staging;

  int w = 0;
  int h = 0;
  std::vector<std::uint8_t> desk;  // the latest desktop image
  std::vector<std::uint8_t> out;   // desk with the pointer drawn in
  // Views desk or out, whichever present composed last; empty before the first image. Neither
  // vector is resized after init, so the view stays valid.
  std::span<const std::uint8_t> last;
  bool haveDesk = false;
  bool visible = false;
  int px = 0;
  int py = 0;
  std::optional<CursorShape> shape;
  std::vector<std::uint8_t> shapeBuf;  // grows, never shrinks
  std::vector<DXGI_OUTDUPL_MOVE_RECT> moveRects;
  std::vector<RECT> dirtyRects;
  std::optional<core::Error> failure;  // sticky once set
  // Whether the last composed picture had the pointer in it; present compares it with the current
  // wish to notice a switch on or off.
  bool drew = false;
  // Called on the capture thread at each present; when empty, no pointer is drawn.
  std::function<bool()> showPointer;

  [[nodiscard]] core::Status init();
  [[nodiscard]] core::Result<Frame> next();
  // Also runs after a failed init, when some pointers are still null; resetting those does
  // nothing. Doing it here releases the objects on the capture thread, before exited is announced.
  void cleanup() {
    staging.Reset();
    dup.Reset();
    devCtx.Reset();
    device.Reset();
  }

 private:
  [[nodiscard]] bool hasRects(const DXGI_OUTDUPL_FRAME_INFO& info);
  [[nodiscard]] core::Status copyDesktop(IDXGIResource* resource);
  void readShape(UINT size);
  [[nodiscard]] Frame present(bool desktopChanged, bool pointerChanged);
};

core::Status duplicator::init() {
  auto made = duplicate ? duplicate(entry) : duplicateOutput(entry);
  if (!made) return core::Fail(made.error());
  device = std::move(made->Device);
  devCtx = std::move(made->Context);
  dup = std::move(made->Duplication);

  DXGI_OUTDUPL_DESC desc{};
  dup->GetDesc(&desc);
  // Duplication delivers a rotated output's pixels in unrotated order, so its rows would not match
  // the screen.
  if (desc.Rotation != DXGI_MODE_ROTATION_UNSPECIFIED &&
      desc.Rotation != DXGI_MODE_ROTATION_IDENTITY) {
    return core::Fail(
        core::Errorf("dxgi: rotated output ({}) not supported", static_cast<int>(desc.Rotation)));
  }
  if (desc.ModeDesc.Format != DXGI_FORMAT_B8G8R8A8_UNORM) {
    return core::Fail(core::Errorf("dxgi: surface format {} is not BGRA",
                                   static_cast<int>(desc.ModeDesc.Format)));
  }
  const UINT width = desc.ModeDesc.Width;
  const UINT height = desc.ModeDesc.Height;
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) {
    return core::Fail(core::Errorf("dxgi: bad output size {}x{}", width, height));
  }
  w = static_cast<int>(width);
  h = static_cast<int>(height);

  // The acquired surface cannot be mapped for reading, so each image is first copied into this
  // texture. A staging texture may have no bind flags.
  D3D11_TEXTURE2D_DESC tex{};
  tex.Width = width;
  tex.Height = height;
  tex.MipLevels = 1;
  tex.ArraySize = 1;
  tex.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  tex.SampleDesc.Count = 1;
  tex.SampleDesc.Quality = 0;
  tex.Usage = D3D11_USAGE_STAGING;
  tex.BindFlags = 0;
  tex.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
  tex.MiscFlags = 0;
  if (const HRESULT hr = device->CreateTexture2D(&tex, nullptr, staging.ReleaseAndGetAddressOf());
      FAILED(hr)) {
    return core::Fail(hresultError("CreateTexture2D", static_cast<std::uint32_t>(hr)));
  }
  // Widened before multiplying: 16384 x 16384 x 4 is 1073741824. Both buffers get their final size
  // here, and present relies on their being equally long.
  const std::size_t bytes = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4;
  desk.assign(bytes, 0);
  out.assign(bytes, 0);
  return {};
}

core::Result<Frame> duplicator::next() {
  if (failure) return core::Fail(*failure);
  DXGI_OUTDUPL_FRAME_INFO info{};
  ComPtr<IDXGIResource> resource;
  const HRESULT hr = dup->AcquireNextFrame(kAcquireTimeoutMs, &info, resource.GetAddressOf());
  // Nothing was acquired, so this returns before the release guard exists. The call to present
  // still matters: it notices that the pointer was switched on or off while the desktop was idle.
  if (hr == DXGI_ERROR_WAIT_TIMEOUT) return present(false, false);
  if (FAILED(hr)) {
    failure = lostError("AcquireNextFrame", static_cast<std::uint32_t>(hr));
    return core::Fail(*failure);
  }
  // The frame is handed back on every way out: the resource first, then the
  // frame itself.
  const atExit release([&] {
    resource.Reset();
    (void)dup->ReleaseFrame();
  });

  bool desktopChanged = false;
  // A zero present time means that the desktop image did not change, as when just the pointer
  // moved. Until a first image is held, one is taken without asking for its rectangles.
  if (info.LastPresentTime.QuadPart != 0 && (!haveDesk || hasRects(info))) {
    if (resource == nullptr) {
      failure = hresultError("AcquireNextFrame", static_cast<std::uint32_t>(E_POINTER));
      return core::Fail(*failure);
    }
    if (auto copied = copyDesktop(resource.Get()); !copied) {
      failure = copied.error();
      return core::Fail(*failure);
    }
    haveDesk = true;
    desktopChanged = true;
  }
  const bool pointerChanged = info.LastMouseUpdateTime.QuadPart != 0;
  // Position and visibility are meaningful only when the update time is non-zero; otherwise the
  // earlier values stay in force.
  if (pointerChanged) {
    px = info.PointerPosition.Position.x;
    py = info.PointerPosition.Position.y;
    visible = info.PointerPosition.Visible != FALSE;
    // Size zero means the shape is the same as before, so the stored one is kept.
    if (info.PointerShapeBufferSize != 0) readShape(info.PointerShapeBufferSize);
  }
  return present(desktopChanged, pointerChanged);
}

// Whether an updated desktop names any changed area. A frame whose metadata
// cannot be read counts as changed everywhere.
bool duplicator::hasRects(const DXGI_OUTDUPL_FRAME_INFO& info) {
  const UINT total = info.TotalMetadataBufferSize;
  if (total == 0) return false;
  // The total is in bytes and covers both lists, so it bounds each of them. For 40 bytes, 24-byte
  // move rectangles give 40 / 24 + 1 = 2 elements, and 16-byte dirty rectangles give 3 below. The
  // larger of old and new size is kept, to avoid allocating per frame.
  moveRects.resize(
      std::max<std::size_t>(moveRects.size(), total / sizeof(DXGI_OUTDUPL_MOVE_RECT) + 1));
  UINT need = 0;
  HRESULT hr =
      dup->GetFrameMoveRects(static_cast<UINT>(moveRects.size() * sizeof(DXGI_OUTDUPL_MOVE_RECT)),
                             moveRects.data(), &need);
  // need is the number of bytes filled in. One move rectangle settles the answer, so the dirty
  // list is not asked for.
  if (FAILED(hr) || need != 0) return true;
  dirtyRects.resize(std::max<std::size_t>(dirtyRects.size(), total / sizeof(RECT) + 1));
  need = 0;
  hr = dup->GetFrameDirtyRects(static_cast<UINT>(dirtyRects.size() * sizeof(RECT)),
                               dirtyRects.data(), &need);
  return FAILED(hr) || need != 0;
}

core::Status duplicator::copyDesktop(IDXGIResource* resource) {
  ComPtr<ID3D11Texture2D> texture;
  if (const HRESULT hr = resource->QueryInterface(IID_PPV_ARGS(&texture)); FAILED(hr)) {
    return core::Fail(hresultError("QueryInterface", static_cast<std::uint32_t>(hr)));
  }
  D3D11_TEXTURE2D_DESC desc{};
  texture->GetDesc(&desc);
  // CopyResource needs equal sizes and matching formats and returns no status, so a mismatch has
  // to be caught before it. The failure becomes sticky in next, and a new capturer then picks up
  // the new size.
  if (desc.Width != static_cast<UINT>(w) || desc.Height != static_cast<UINT>(h) ||
      desc.Format != DXGI_FORMAT_B8G8R8A8_UNORM) {
    return core::Fail(core::Errorf("{}: surface changed to {}x{} format {}", ErrDesktopUnavailable,
                                   desc.Width, desc.Height, static_cast<int>(desc.Format)));
  }
  devCtx->CopyResource(staging.Get(), texture.Get());
  D3D11_MAPPED_SUBRESOURCE mapped{};
  // Without the do-not-wait flag, Map blocks until the GPU has finished the copy just queued.
  if (const HRESULT hr = devCtx->Map(staging.Get(), 0, D3D11_MAP_READ, 0, &mapped); FAILED(hr)) {
    return core::Fail(lostError("Map", static_cast<std::uint32_t>(hr)));
  }
  // Set up only after Map succeeded; the texture must be unmapped again before the next
  // CopyResource writes to it.
  const atExit unmap([&] { devCtx->Unmap(staging.Get(), 0); });

  const std::size_t row = static_cast<std::size_t>(w) * 4;
  if (mapped.pData == nullptr || mapped.RowPitch < row) {
    return core::Fail(core::Errorf("dxgi: bad mapping (pitch {})", mapped.RowPitch));
  }
  const auto* src = static_cast<const std::uint8_t*>(mapped.pData);
  // Copied row by row because the driver may pad rows. At width 1366 a row is 5464 bytes; with a
  // pitch of 5504, row 2 starts at byte 11008 in src but at 10928 in desk.
  for (std::size_t y = 0; y < static_cast<std::size_t>(h); ++y) {
    std::memcpy(desk.data() + y * row, src + y * mapped.RowPitch, row);
  }
  return {};
}

// A failure here is not sticky, unlike one in copyDesktop: the picture goes on with the shape it
// had.
void duplicator::readShape(UINT size) {
  if (shapeBuf.size() < size) shapeBuf.resize(size);
  UINT required = 0;
  DXGI_OUTDUPL_POINTER_SHAPE_INFO info{};
  const HRESULT hr = dup->GetFramePointerShape(size, shapeBuf.data(), &required, &info);
  if (FAILED(hr)) return;  // the previous shape stays
  CursorShape made;
  made.Type = info.Type;
  made.W = static_cast<int>(info.Width);
  made.H = static_cast<int>(info.Height);
  made.Pitch = static_cast<int>(info.Pitch);
  made.HotX = info.HotSpot.x;
  made.HotY = info.HotSpot.y;
  // shapeBuf may still be longer from an earlier shape: after one of 16384 bytes, a shape of 4096
  // takes just the first 4096.
  const auto n = static_cast<std::ptrdiff_t>(std::min(size, required));
  made.Data.assign(shapeBuf.begin(), shapeBuf.begin() + n);
  shape = std::move(made);
}

// Composes a new picture only for a reason that shows: a new desktop, a pointer update while it is
// drawn, or drawing switched on or off. A pointer that moves while hidden leaves Changed false.
// Before the first desktop image the frame has empty BGRA.
Frame duplicator::present(bool desktopChanged, bool pointerChanged) {
  const bool draw = showPointer && showPointer() && visible && shape.has_value();
  bool changed = false;
  if (haveDesk && (desktopChanged || (pointerChanged && draw) || draw != drew)) {
    drew = draw;
    if (draw) {
      // Starting again from desk removes the pointer drawn last time, while desk itself stays free
      // of it for the next picture.
      std::copy(desk.begin(), desk.end(), out.begin());
      drawCursor(out, w, h, 4 * w, &*shape, px, py);
      last = out;
    } else {
      last = desk;
    }
    changed = true;
  }
  return Frame{.BGRA = last, .W = w, .H = h, .Stride = 4 * w, .Changed = changed};
}

// What the caller and the capture thread share. The capture thread keeps it
// alive for as long as it runs, so a thread left behind by Close stays safe.
struct link {
  explicit link(duplicator made) : work(std::move(made)) {}

  // mu guards everything below it but work, which only the capture thread
  // touches (besides the caller's ShowPointerWhen, before its first request).
  std::mutex mu;
  std::condition_variable cv;
  // Empty until init has finished; openDXGIOn waits for it.
  std::optional<core::Status> startup;
  bool request = false;
  // The Frame inside points into work's buffers, so its pixels hold only until the thread composes
  // another picture.
  std::optional<core::Result<Frame>> result;
  // Set by Close or by an open that timed out, and not cleared again.
  bool stop = false;
  bool exited = false;

  duplicator work;
};

void run(const std::shared_ptr<link>& shared) {
  auto started = shared->work.init();
  // Read before started is moved away. When it is false the loop is skipped, and the thread goes
  // straight to cleanup.
  const bool ok = started.has_value();
  {
    const std::lock_guard lock(shared->mu);
    shared->startup = std::move(started);
  }
  shared->cv.notify_all();
  while (ok) {
    {
      std::unique_lock lock(shared->mu);
      shared->cv.wait(lock, [&] { return shared->stop || shared->request; });
      if (shared->stop) break;
      shared->request = false;
    }
    // Runs without the lock, so that Next and Close can time out while a graphics call hangs.
    auto picture = shared->work.next();
    {
      const std::lock_guard lock(shared->mu);
      if (shared->stop) break;
      shared->result = std::move(picture);
    }
    shared->cv.notify_all();
  }
  shared->work.cleanup();
  {
    // Set after cleanup, so whoever sees exited knows that the graphics objects have been
    // released.
    const std::lock_guard lock(shared->mu);
    shared->exited = true;
  }
  shared->cv.notify_all();
}

class DxgiCapturer final : public Capturer, public PointerSwitch {
 public:
  DxgiCapturer(std::shared_ptr<link> shared, const DXGIOptions& options)
      : shared_(std::move(shared)),
        answerLimit_(options.AnswerLimit),
        closeLimit_(options.CloseLimit) {}
  DxgiCapturer(const DxgiCapturer&) = delete;
  DxgiCapturer& operator=(const DxgiCapturer&) = delete;
  ~DxgiCapturer() override { (void)Close(); }

  core::Status Close() override;
  [[nodiscard]] core::Result<Frame> Next(std::stop_token token) override;

  // Called before the first Next: the capture thread reads it only after a
  // request, which it takes under the lock.
  void ShowPointerWhen(std::function<bool()> show) override {
    shared_->work.showPointer = std::move(show);
  }

 private:
  const std::shared_ptr<link> shared_;
  const core::Clock::duration answerLimit_;
  const core::Clock::duration closeLimit_;
  // Once set, each later Next fails with it before making a request, so a late answer is never
  // taken for a newer picture.
  std::optional<core::Error> stuck_;     // the thread did not answer in time
  std::atomic<bool> leftBehind_{false};  // a Close gave up waiting for the thread
};

core::Result<Frame> DxgiCapturer::Next(std::stop_token token) {
  // The token is looked at once, on entry; the wait below ends with an answer, a close or the
  // limit.
  if (token.stop_requested()) return core::Fail(core::ErrCancelled);
  std::unique_lock lock(shared_->mu);
  if (shared_->stop || shared_->exited) {
    return core::Fail(core::Error::New("dxgi: capturer closed"));
  }
  if (stuck_) return core::Fail(*stuck_);
  shared_->result.reset();
  shared_->request = true;
  // Wakes everyone because the capture thread and a concurrent Close wait on the same condition
  // variable.
  shared_->cv.notify_all();
  const bool answered = shared_->cv.wait_for(lock, answerLimit_, [&] {
    return shared_->result.has_value() || shared_->stop || shared_->exited;
  });
  // Tested before the other outcomes, so a picture that arrived just before a Close is still
  // delivered.
  if (shared_->result) {
    auto picture = std::move(*shared_->result);
    shared_->result.reset();
    return picture;
  }
  if (!answered) {
    stuck_ = core::Error::New("dxgi: capture thread did not answer");
    return core::Fail(*stuck_);
  }
  return core::Fail(core::Error::New("dxgi: capturer closed"));
}

// Reports success even when the thread is left behind. It may run again or on several threads at
// once: stop is simply set again.
core::Status DxgiCapturer::Close() {
  std::unique_lock lock(shared_->mu);
  shared_->stop = true;
  shared_->cv.notify_all();
  // A thread already left behind is not waited for again.
  if (leftBehind_.load()) return {};
  if (!shared_->cv.wait_for(lock, closeLimit_, [&] { return shared_->exited; })) {
    lock.unlock();
    // The exchange lets just one of several concurrent Closes log. It happens after the unlock,
    // which is why the flag is atomic.
    if (!leftBehind_.exchange(true)) {
      core::Logf("dxgi: capture thread still busy after close; left to end by itself");
    }
  }
  return {};
}

bool isLost(std::uint32_t code) {
  switch (code) {
    case 0x80070005U:  // E_ACCESSDENIED
    case 0x887A0005U:  // DXGI_ERROR_DEVICE_REMOVED
    case 0x887A0007U:  // DXGI_ERROR_DEVICE_RESET
    case 0x887A0026U:  // DXGI_ERROR_ACCESS_LOST
    case 0x887A0028U:  // DXGI_ERROR_SESSION_DISCONNECTED
      return true;
    default:
      return false;
  }
}

}  // namespace

core::Error hresultError(std::string_view op, std::uint32_t code) {
  return core::Error::New(fmt::format("{}: HRESULT 0x{:08X}", op, code));
}

core::Error lostError(std::string_view op, std::uint32_t code) {
  auto err = hresultError(op, code);
  if (!isLost(code)) return err;
  return core::Errorf("{}: {}", ErrDesktopUnavailable, err);
}

core::Result<DuplicationObjects> duplicateOutput(const MonitorEntry& entry) {
  ComPtr<IDXGIFactory1> factory;
  if (const HRESULT hr = CreateDXGIFactory1(IID_PPV_ARGS(&factory)); FAILED(hr)) {
    return core::Fail(hresultError("CreateDXGIFactory1", static_cast<std::uint32_t>(hr)));
  }
  ComPtr<IDXGIAdapter> adapter;
  ComPtr<IDXGIOutput> output;
  // The inner break leaves only the output loop; the outer condition then ends the adapter search.
  // An enumeration failure counts as the end of that list.
  for (UINT a = 0; output == nullptr; ++a) {
    ComPtr<IDXGIAdapter> candidate;
    if (FAILED(factory->EnumAdapters(a, candidate.GetAddressOf()))) break;
    for (UINT o = 0;; ++o) {
      ComPtr<IDXGIOutput> out;
      if (FAILED(candidate->EnumOutputs(o, out.GetAddressOf()))) break;
      DXGI_OUTPUT_DESC desc{};
      if (SUCCEEDED(out->GetDesc(&desc)) &&
          reinterpret_cast<MonitorHandle>(desc.Monitor) == entry.Handle) {
        // Kept because the duplicating device has to be created on the adapter that drives the
        // output.
        adapter = candidate;
        output = std::move(out);
        break;
      }
    }
  }
  if (output == nullptr) return core::Fail(core::Error::New("dxgi: no output for this monitor"));

  DuplicationObjects made;
  // An explicit adapter is accepted only together with the driver type UNKNOWN.
  if (const HRESULT hr =
          D3D11CreateDevice(adapter.Get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr,
                            D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0, D3D11_SDK_VERSION,
                            made.Device.GetAddressOf(), nullptr, made.Context.GetAddressOf());
      FAILED(hr)) {
    return core::Fail(hresultError("D3D11CreateDevice", static_cast<std::uint32_t>(hr)));
  }
  ComPtr<IDXGIOutput1> output1;
  if (const HRESULT hr = output.As(&output1); FAILED(hr)) {
    return core::Fail(hresultError("QueryInterface", static_cast<std::uint32_t>(hr)));
  }
  if (const HRESULT hr =
          output1->DuplicateOutput(made.Device.Get(), made.Duplication.GetAddressOf());
      FAILED(hr)) {
    // The one step here whose failure can mean a desktop that is unavailable for now, such as
    // access denied, hence lostError.
    return core::Fail(lostError("DuplicateOutput", static_cast<std::uint32_t>(hr)));
  }
  return made;
}

core::Result<std::unique_ptr<Capturer>> openDXGI(int index, DXGIOptions options) {
  auto entry = monitorAt(index);
  if (!entry) return core::Fail(entry.error());
  return openDXGIOn(*entry, std::move(options));
}

core::Result<std::unique_ptr<Capturer>> openDXGIOn(const MonitorEntry& entry, DXGIOptions options) {
  duplicator work;
  work.entry = entry;
  work.duplicate = std::move(options.Duplicate);
  auto shared = std::make_shared<link>(std::move(work));
  // The thread holds its own reference, so the block outlives a caller that gives up on it.
  core::Go([shared] { run(shared); });

  std::unique_lock lock(shared->mu);
  // The predicate is checked before sleeping, so a start-up that finished before the lock was
  // taken is not missed.
  if (!shared->cv.wait_for(lock, options.StartLimit, [&] { return shared->startup.has_value(); })) {
    // If init does return later, the thread finds stop set at its first wait and cleans up without
    // serving a request.
    shared->stop = true;
    shared->cv.notify_all();
    return core::Fail(core::Error::New("dxgi: start-up did not finish"));
  }
  if (!*shared->startup) {
    // The thread releases what it made before it ends; wait for that, within
    // the close limit, so that a failed open leaves nothing open.
    auto failed = shared->startup->error();
    (void)shared->cv.wait_for(lock, options.CloseLimit, [&] { return shared->exited; });
    return core::Fail(failed);
  }
  // Released before the capturer exists, as its methods lock the same mutex.
  lock.unlock();
  return std::unique_ptr<Capturer>(std::make_unique<DxgiCapturer>(std::move(shared), options));
}

}  // namespace ovrix::capture
