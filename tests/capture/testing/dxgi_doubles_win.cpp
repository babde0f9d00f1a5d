/*
 * Imitates a duplicated desktop output in memory, driven by a script of frame steps.
 * DxgiWorld::Make hands out a device, a context and a duplication; AcquireNextFrame takes the next
 * step and wraps a filled texture in a desktop resource, which the caller copies into a texture
 * from the device and then maps. The doubles report back to the world they hold by reference,
 * where reference counts, held frames and mapped textures are kept under mu_. That mutex is not
 * recursive, so the world's locking methods, addRef and release must be called without holding it.
 */
#include "capture/testing/dxgi_doubles_win.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "capture/testing/dxgi_unused_win.h"

namespace ovrix::capture::testing {
namespace {

using Microsoft::WRL::ComPtr;

constexpr auto kHangLimit = std::chrono::seconds(10);

// IUnknown for a double implementing Interface; QueryInterface answers the
// interfaces listed in Self::answers.
#define OVRIX_COUNTED_UNKNOWN                                                    \
  ULONG STDMETHODCALLTYPE AddRef() override {                                    \
    return addRef();                                                             \
  }                                                                              \
  ULONG STDMETHODCALLTYPE Release() override {                                   \
    return release();                                                            \
  }                                                                              \
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override { \
    if (object == nullptr) return E_POINTER;                                     \
    *object = nullptr;                                                           \
    if (!answers(iid)) return E_NOINTERFACE;                                     \
    addRef();                                                                    \
    *object = this;                                                              \
    return S_OK;                                                                 \
  }

// A texture whose pixels live in an ordinary vector of pitch times height bytes. The interface
// base has to come first, here and in the other doubles that use the macro: its QueryInterface
// stores this as a plain void pointer, which the caller then reads as the interface.
class texture final : public unusedID3D11Texture2D, public counted {
 public:
  texture(DxgiWorld& world, const D3D11_TEXTURE2D_DESC& desc, UINT pitch, std::uint8_t fill)
      : counted(world),
        desc_(desc),
        pitch_(pitch),
        pixels_(std::size_t{pitch} * desc.Height, fill) {}
  OVRIX_COUNTED_UNKNOWN

  void STDMETHODCALLTYPE GetDesc(D3D11_TEXTURE2D_DESC* desc) override { *desc = desc_; }

  [[nodiscard]] static bool answers(REFIID iid) {
    return iid == __uuidof(IUnknown) || iid == __uuidof(ID3D11DeviceChild) ||
           iid == __uuidof(ID3D11Resource) || iid == __uuidof(ID3D11Texture2D);
  }

  // Public because context copies and maps the pixels directly.
  D3D11_TEXTURE2D_DESC desc_;
  UINT pitch_;
  std::vector<std::uint8_t> pixels_;
};

// Takes over the reference a new double starts with. (MinGW-w64's
// ComPtr::Attach adds a reference of its own, so it is not used here.)
template <typename T>
ComPtr<T> adopt(T* object) {
  // The fresh ComPtr is null, so writing over its pointer loses no reference. The double keeps the
  // count of 1 it was built with, and the ComPtr's destructor brings it to 0.
  ComPtr<T> held;
  *held.GetAddressOf() = object;
  return held;
}

// Unchecked downcast: the resource must be a texture of this world's making. It goes through
// ID3D11Texture2D first, following the inheritance chain one step at a time.
texture* asTexture(ID3D11Resource* resource) {
  return static_cast<texture*>(static_cast<ID3D11Texture2D*>(resource));
}

// The desktop image of one acquired frame; holds a reference to its texture
// while it is referenced itself.
class desktopResource final : public unusedIDXGIResource, public counted {
 public:
  // Takes over the reference that image starts with, so no AddRef is made here; dropped() gives it
  // back.
  desktopResource(DxgiWorld& world, texture* image) : counted(world), image_(image) {}
  ULONG STDMETHODCALLTYPE AddRef() override { return addRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return release(); }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // The texture is a separate object with its own count, so the reference goes to the image and
    // not to this resource. After an acquire the image stands at 1; this query makes it 2;
    // releasing the resource brings it to 1, and the caller's texture stays referenced until its
    // own Release.
    if (iid == __uuidof(ID3D11Texture2D)) {
      image_->AddRef();
      *object = static_cast<ID3D11Texture2D*>(image_);
      return S_OK;
    }
    if (iid != __uuidof(IUnknown) && iid != __uuidof(IDXGIResource)) return E_NOINTERFACE;
    addRef();
    *object = static_cast<IDXGIResource*>(this);
    return S_OK;
  }

 protected:
  // Runs when this resource's count reaches 0. It releases another double, which locks mu_ again,
  // and therefore depends on counted::release having let go of the lock.
  void dropped() override { image_->Release(); }

 private:
  texture* image_;
};

class device final : public unusedID3D11Device, public counted {
 public:
  explicit device(DxgiWorld& world) : counted(world) {}
  OVRIX_COUNTED_UNKNOWN

  HRESULT STDMETHODCALLTYPE CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc,
                                            const D3D11_SUBRESOURCE_DATA* /*initial*/,
                                            ID3D11Texture2D** made) override {
    // A scripted failure leaves the output pointer untouched. Otherwise rows are padded: a width
    // of 64 with the default padding of 16 gives a pitch of 64 * 4 + 16 = 272 bytes, so a reader
    // that assumes tightly packed rows gets wrong pixels.
    if (FAILED(world_.CreateTextureResult)) return world_.CreateTextureResult;
    *made = world_.add<texture>(*desc, desc->Width * 4 + world_.PitchPadding, std::uint8_t{0});
    return S_OK;
  }

  [[nodiscard]] static bool answers(REFIID iid) {
    return iid == __uuidof(IUnknown) || iid == __uuidof(ID3D11Device);
  }
};

class context final : public unusedID3D11DeviceContext, public counted {
 public:
  explicit context(DxgiWorld& world) : counted(world) {}
  OVRIX_COUNTED_UNKNOWN

  void STDMETHODCALLTYPE CopyResource(ID3D11Resource* dst, ID3D11Resource* src) override {
    texture* to = asTexture(dst);
    const texture* from = asTexture(src);
    // The smaller extent of both textures is copied, so neither vector is overrun when the sizes
    // differ. Four bytes per pixel are assumed whatever the format says.
    const UINT rows = std::min(to->desc_.Height, from->desc_.Height);
    const UINT bytes = std::min(to->desc_.Width, from->desc_.Width) * 4;
    for (UINT y = 0; y < rows; ++y) {
      // Rows are copied one by one because the pitches differ: at width 64, row 2 starts at byte
      // 512 in a desktop image but at byte 544 in a padded texture.
      std::memcpy(to->pixels_.data() + std::size_t{y} * to->pitch_,
                  from->pixels_.data() + std::size_t{y} * from->pitch_, bytes);
    }
  }
  HRESULT STDMETHODCALLTYPE Map(ID3D11Resource* resource, UINT /*sub*/, D3D11_MAP /*type*/,
                                UINT /*flags*/, D3D11_MAPPED_SUBRESOURCE* mapped) override {
    // The hang comes before the result check, so a call can hang first and then fail. A failed Map
    // is not counted and needs no Unmap.
    world_.hang("Map");
    if (FAILED(world_.MapResult)) return world_.MapResult;
    texture* t = asTexture(resource);
    // The caller gets a pointer straight into the vector, which stays valid after Unmap too, since
    // the world keeps the texture until it is destroyed.
    mapped->pData = t->pixels_.data();
    mapped->RowPitch = t->pitch_;
    mapped->DepthPitch = t->pitch_ * t->desc_.Height;
    world_.mapped(1);
    return S_OK;
  }
  void STDMETHODCALLTYPE Unmap(ID3D11Resource* /*resource*/, UINT /*sub*/) override {
    world_.mapped(-1);
  }

  [[nodiscard]] static bool answers(REFIID iid) {
    return iid == __uuidof(IUnknown) || iid == __uuidof(ID3D11DeviceChild) ||
           iid == __uuidof(ID3D11DeviceContext);
  }
};

class duplication final : public unusedIDXGIOutputDuplication, public counted {
 public:
  explicit duplication(DxgiWorld& world) : counted(world) {}
  OVRIX_COUNTED_UNKNOWN

  void STDMETHODCALLTYPE GetDesc(DXGI_OUTDUPL_DESC* desc) override {
    *desc = {};
    desc->ModeDesc.Width = world_.W;
    desc->ModeDesc.Height = world_.H;
    desc->ModeDesc.Format = world_.Format;
    desc->Rotation = world_.Rotation;
  }

  HRESULT STDMETHODCALLTYPE AcquireNextFrame(UINT /*timeout*/, DXGI_OUTDUPL_FRAME_INFO* info,
                                             IDXGIResource** resource) override {
    world_.hang("AcquireNextFrame");
    *info = {};
    *resource = nullptr;
    // Each call uses up one step, failures included. A timeout or a failed step returns before
    // current_ is replaced and before the frame is counted, so neither calls for a ReleaseFrame.
    auto step = world_.take();
    if (!step) return DXGI_ERROR_WAIT_TIMEOUT;
    if (FAILED(step->Result)) return step->Result;
    // Kept because the dirty rectangles, move rectangles and pointer shape are asked for in later
    // calls. It stays until the next successful acquire, even after ReleaseFrame.
    current_ = *step;
    D3D11_TEXTURE2D_DESC desc{};
    // A step may give the surface a size other than the one GetDesc reports, for instance to
    // imitate a mode change; 0 falls back to the output's size.
    desc.Width = step->SurfaceW != 0 ? step->SurfaceW : world_.W;
    desc.Height = step->SurfaceH != 0 ? step->SurfaceH : world_.H;
    desc.Format = step->SurfaceFormat;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.SampleDesc.Count = 1;
    // Desktop images have no row padding, unlike textures from CreateTexture2D. The image's first
    // reference passes to the desktop resource and the resource's first reference to the caller,
    // so one acquire adds two to Live.
    auto* image = world_.add<texture>(desc, desc.Width * 4, step->Fill);
    *resource = world_.add<desktopResource>(image);
    // Without Present the time, frame count and metadata size stay 0, although a surface is still
    // handed out. With it, one dirty and two move rectangles give 1 * 16 + 2 * 24 = 64 bytes.
    if (step->Present) {
      info->LastPresentTime.QuadPart = 1;
      info->AccumulatedFrames = 1;
      info->TotalMetadataBufferSize = static_cast<UINT>(
          step->DirtyRects * sizeof(RECT) + step->MoveRects * sizeof(DXGI_OUTDUPL_MOVE_RECT));
    }
    // An empty shape gives a buffer size of 0, which says that the pointer moved or changed
    // visibility but kept its shape.
    if (step->Mouse) {
      info->LastMouseUpdateTime.QuadPart = 1;
      info->PointerPosition.Position = {step->X, step->Y};
      info->PointerPosition.Visible = step->Visible ? TRUE : FALSE;
      info->PointerShapeBufferSize = static_cast<UINT>(step->Shape.Data.size());
    }
    world_.acquired();
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE GetFrameDirtyRects(UINT size, RECT* rects, UINT* required) override {
    *required = static_cast<UINT>(current_.DirtyRects * sizeof(RECT));
    // The size needed is written before this check, so a caller can retry: two rectangles need 32
    // bytes, and a buffer of 16 gets DXGI_ERROR_MORE_DATA with 32 in required. The rectangles
    // themselves are fixed placeholders; just their number is scripted.
    if (size < *required) return DXGI_ERROR_MORE_DATA;
    for (UINT i = 0; i < current_.DirtyRects; ++i)
      rects[i] = RECT{0, 0, 1, 1};
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetFrameMoveRects(UINT size, DXGI_OUTDUPL_MOVE_RECT* rects,
                                              UINT* required) override {
    *required = static_cast<UINT>(current_.MoveRects * sizeof(DXGI_OUTDUPL_MOVE_RECT));
    if (size < *required) return DXGI_ERROR_MORE_DATA;
    for (UINT i = 0; i < current_.MoveRects; ++i)
      rects[i] = {{0, 0}, RECT{1, 1, 2, 2}};
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetFramePointerShape(UINT size, void* buffer, UINT* required,
                                                 DXGI_OUTDUPL_POINTER_SHAPE_INFO* info) override {
    // The scripted failure wins over the shape and leaves required unset. A step without shape
    // data is answered as an invalid call.
    if (FAILED(world_.ShapeResult)) return world_.ShapeResult;
    const PointerShape& shape = current_.Shape;
    if (shape.Data.empty()) return DXGI_ERROR_INVALID_CALL;
    *required = static_cast<UINT>(shape.Data.size());
    if (size < *required) return DXGI_ERROR_MORE_DATA;
    std::memcpy(buffer, shape.Data.data(), shape.Data.size());
    *info = {};
    info->Type = shape.Type;
    info->Width = shape.W;
    info->Height = shape.H;
    info->Pitch = shape.Pitch;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ReleaseFrame() override {
    world_.releasedFrame();
    return S_OK;
  }

  [[nodiscard]] static bool answers(REFIID iid) {
    return iid == __uuidof(IUnknown) || iid == __uuidof(IDXGIObject) ||
           iid == __uuidof(IDXGIOutputDuplication);
  }

 private:
  FrameStep current_;  // the frame held; only the capture thread calls
};

}  // namespace

ULONG counted::addRef() {
  const std::lock_guard lock(world_.mu_);
  return static_cast<ULONG>(++refs_);
}

// Lowers the count under the lock, then runs dropped() and wakes waiters after unlocking. A
// release at 0 is recorded in over_ and leaves the count at 0, so it never turns negative and
// dropped() does not run again.
ULONG counted::release() {
  bool last = false;
  long now = 0;
  {
    const std::lock_guard lock(world_.mu_);
    if (refs_ == 0) {
      over_ = true;
      return 0;
    }
    now = --refs_;
    last = now == 0;
  }
  // Must stay outside the locked block: a desktop resource releases its texture here, and that
  // nested release takes the same mutex.
  if (last) dropped();
  world_.changed();
  return static_cast<ULONG>(now);
}

// Takes no lock itself, because Live and WaitAllReleased call it with mu_ already held; locking
// here would deadlock them.
long counted::refs() const {
  return refs_;
}
bool counted::overReleased() const {
  return over_;
}

// Defined where counted is a complete type, since the world deletes the doubles through pointers
// to it. They are deleted whatever their count, and dropped() is not called for them.
DxgiWorld::~DxgiWorld() = default;

void DxgiWorld::Push(FrameStep step) {
  const std::lock_guard lock(mu_);
  steps_.push_back(std::move(step));
}

core::Result<DuplicationObjects> DxgiWorld::Make() {
  hang("Make");
  DuplicationObjects made;
  made.Device = adopt<ID3D11Device>(add<device>());
  made.Context = adopt<ID3D11DeviceContext>(add<context>());
  // Device and context exist by now; on failure the ComPtrs in made release them on return, so
  // Live does not count them afterwards.
  if (FAILED(DuplicateResult)) {
    return core::Fail(lostError("DuplicateOutput", static_cast<std::uint32_t>(DuplicateResult)));
  }
  made.Duplication = adopt<IDXGIOutputDuplication>(add<duplication>());
  return made;
}

int DxgiWorld::Live() const {
  const std::lock_guard lock(mu_);
  return static_cast<int>(
      std::count_if(objects_.begin(), objects_.end(), [](const auto& o) { return o->refs() > 0; }));
}

bool DxgiWorld::OverReleased() const {
  const std::lock_guard lock(mu_);
  return std::any_of(objects_.begin(), objects_.end(),
                     [](const auto& o) { return o->overReleased(); });
}

// Sleeps until no double has a reference left, woken by the changed() call in release. Returns
// false if references remain when limit runs out.
bool DxgiWorld::WaitAllReleased(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    return std::none_of(objects_.begin(), objects_.end(),
                        [](const auto& o) { return o->refs() > 0; });
  });
}

int DxgiWorld::FramesHeld() const {
  const std::lock_guard lock(mu_);
  return framesHeld_;
}
int DxgiWorld::MapsHeld() const {
  const std::lock_guard lock(mu_);
  return mapsHeld_;
}
int DxgiWorld::DoubleAcquires() const {
  const std::lock_guard lock(mu_);
  return doubleAcquires_;
}

bool DxgiWorld::Hanging() const {
  const std::lock_guard lock(mu_);
  return hanging_;
}

bool DxgiWorld::WaitHanging(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return hanging_; });
}

void DxgiWorld::Unhang() {
  {
    const std::lock_guard lock(mu_);
    unhang_ = true;
  }
  cv_.notify_all();
}

// Blocks the calling thread if HangIn names this call. Unhang is permanent: once unhang_ is set,
// later calls pass straight through. If the limit runs out instead, the call goes on, but the next
// one of that name hangs again.
void DxgiWorld::hang(const char* call) {
  std::unique_lock lock(mu_);
  if (HangIn != call || unhang_) return;
  hanging_ = true;
  // Wakes WaitHanging, which can look at hanging_ once the wait below gives up the lock.
  cv_.notify_all();
  (void)cv_.wait_for(lock, kHangLimit, [&] { return unhang_; });
  hanging_ = false;
}

std::optional<FrameStep> DxgiWorld::take() {
  const std::lock_guard lock(mu_);
  if (steps_.empty()) return std::nullopt;
  std::optional<FrameStep> step(std::move(steps_.front()));
  steps_.pop_front();
  return step;
}

void DxgiWorld::acquired() {
  const std::lock_guard lock(mu_);
  // Checked before the increment: a second acquire without a ReleaseFrame between finds 1 here and
  // is counted as a double.
  if (framesHeld_ > 0) ++doubleAcquires_;
  ++framesHeld_;
}

void DxgiWorld::releasedFrame() {
  const std::lock_guard lock(mu_);
  // Not clamped, so a release without a frame shows up as -1 in FramesHeld.
  --framesHeld_;
}

void DxgiWorld::mapped(int delta) {
  const std::lock_guard lock(mu_);
  mapsHeld_ += delta;
}

}  // namespace ovrix::capture::testing
