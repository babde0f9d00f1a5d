// COM test doubles of a duplicated output: a device, its immediate context,
// textures, the duplication and the desktop resources it hands out. Each
// object counts its references; the world that made them keeps them until it
// is destroyed, so a reference released too late or too often is seen, never
// a crash.
//
// A test scripts what each AcquireNextFrame returns (Steps; an empty script
// answers DXGI_ERROR_WAIT_TIMEOUT at once), can make a call fail, and can make
// one call hang until Unhang (or 10 s, so that a test cannot hang).
//
// Threads: the capture thread calls the doubles while the test reads the
// counts and changes the script; one lock guards the world.
#ifndef OVRIX_TESTS_CAPTURE_TESTING_DXGI_DOUBLES_WIN_H_
#define OVRIX_TESTS_CAPTURE_TESTING_DXGI_DOUBLES_WIN_H_

#include <d3d11.h>
#include <dxgi1_2.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/dxgi_win.h"
#include "core/error.h"

namespace ovrix::capture::testing {

// A pointer shape as GetFramePointerShape reports it.
struct PointerShape {
  UINT Type = DXGI_OUTDUPL_POINTER_SHAPE_TYPE_COLOR;
  UINT W = 0;
  UINT H = 0;
  UINT Pitch = 0;
  std::vector<std::uint8_t> Data;
};

// What one AcquireNextFrame hands out.
struct FrameStep {
  HRESULT Result = S_OK;  // a failure is returned as it is, nothing else happens
  bool Present = false;   // a new desktop image (LastPresentTime set)
  UINT DirtyRects = 1;    // metadata of that image
  UINT MoveRects = 0;
  UINT SurfaceW = 0;  // the image's surface; 0 for the output's size
  UINT SurfaceH = 0;
  DXGI_FORMAT SurfaceFormat = DXGI_FORMAT_B8G8R8A8_UNORM;
  std::uint8_t Fill = 0;  // every byte of the image
  bool Mouse = false;     // a pointer update (LastMouseUpdateTime set)
  LONG X = 0;
  LONG Y = 0;
  bool Visible = true;
  PointerShape Shape;  // a new shape with the update, unless its Data is empty
};

class counted;

class DxgiWorld {
 public:
  DxgiWorld() = default;
  DxgiWorld(const DxgiWorld&) = delete;
  DxgiWorld& operator=(const DxgiWorld&) = delete;
  ~DxgiWorld();

  // The output, as the duplication's GetDesc reports it.
  UINT W = 64;
  UINT H = 32;
  DXGI_MODE_ROTATION Rotation = DXGI_MODE_ROTATION_IDENTITY;
  DXGI_FORMAT Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  // Failures of single calls; S_OK lets the call succeed.
  HRESULT DuplicateResult = S_OK;
  HRESULT CreateTextureResult = S_OK;
  HRESULT MapResult = S_OK;
  HRESULT ShapeResult = S_OK;
  UINT PitchPadding = 16;  // bytes after each row of a mapped texture
  std::string HangIn;      // "Make", "AcquireNextFrame" or "Map": that call hangs

  // Set before the capturer opens; change later only through Push.
  void Push(FrameStep step);

  // The objects of one duplicated output, or the DuplicateOutput failure.
  [[nodiscard]] core::Result<DuplicationObjects> Make();

  // Objects with a reference left.
  [[nodiscard]] int Live() const;
  // Whether any object was released more often than it was referenced.
  [[nodiscard]] bool OverReleased() const;
  [[nodiscard]] bool WaitAllReleased(std::chrono::milliseconds limit) const;
  // Frames acquired and not yet released, and textures mapped and not unmapped.
  [[nodiscard]] int FramesHeld() const;
  [[nodiscard]] int MapsHeld() const;
  // Frames acquired while another was held (an error of the caller).
  [[nodiscard]] int DoubleAcquires() const;

  [[nodiscard]] bool Hanging() const;
  [[nodiscard]] bool WaitHanging(std::chrono::milliseconds limit) const;
  void Unhang();

  // For the doubles.
  template <typename T, typename... Args>
  T* add(Args&&... args) {
    auto made = std::make_unique<T>(*this, std::forward<Args>(args)...);
    T* raw = made.get();
    const std::lock_guard lock(mu_);
    objects_.push_back(std::move(made));
    return raw;
  }
  void hang(const char* call);
  [[nodiscard]] std::optional<FrameStep> take();
  void acquired();
  void releasedFrame();
  void mapped(int delta);
  void changed() { cv_.notify_all(); }
  mutable std::mutex mu_;

 private:
  mutable std::condition_variable cv_;
  std::vector<std::unique_ptr<counted>> objects_;
  std::deque<FrameStep> steps_;
  int framesHeld_ = 0;
  int doubleAcquires_ = 0;
  int mapsHeld_ = 0;
  bool hanging_ = false;
  bool unhang_ = false;
};

// The reference count every double shares; objects are never deleted before
// their world.
class counted {
 public:
  explicit counted(DxgiWorld& world) : world_(world) {}
  counted(const counted&) = delete;
  counted& operator=(const counted&) = delete;
  virtual ~counted() = default;

  ULONG addRef();
  // Calls dropped() when the last reference goes.
  ULONG release();
  [[nodiscard]] long refs() const;
  [[nodiscard]] bool overReleased() const;

 protected:
  virtual void dropped() {}
  DxgiWorld& world_;

 private:
  long refs_ = 1;  // guarded by world_.mu_
  bool over_ = false;
};

}  // namespace ovrix::capture::testing

#endif  // OVRIX_TESTS_CAPTURE_TESTING_DXGI_DOUBLES_WIN_H_
