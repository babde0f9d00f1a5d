// The MIT-SHM grabber: the server writes each picture straight into a shared
// memory segment that this process maps, so a grab costs one copy, made by the
// server.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "capture/capture.h"
#include "capture/grabber_x11.h"

namespace ovrix::capture {
namespace {

std::string errnoText(int err) {
  return std::generic_category().message(err);
}

// An XImage whose pixels live in a shared-memory segment attached to the
// server. The segment is marked for removal as soon as both sides have it
// mapped, so the system frees it when the last of them lets go, even if this
// process dies.
class ShmImage {
 public:
  [[nodiscard]] static core::Result<std::unique_ptr<ShmImage>> Create(Display* display, Window root,
                                                                      int width, int height);
  explicit ShmImage(Display* display) : display_(display) {}
  ShmImage(const ShmImage&) = delete;
  ShmImage& operator=(const ShmImage&) = delete;
  ~ShmImage();

  [[nodiscard]] XImage* Image() const { return image_.get(); }

 private:
  [[nodiscard]] core::Status init(Window root, int width, int height);
  // Reads one pixel through the segment, which fails if the server could not
  // attach it (it runs elsewhere, or is not allowed to).
  [[nodiscard]] bool probe(Window root);

  Display* display_;
  XShmSegmentInfo info_{0, -1, nullptr, False};
  ImagePtr image_;
  bool attached_ = false;
  bool removed_ = false;  // IPC_RMID done
};

core::Result<std::unique_ptr<ShmImage>> ShmImage::Create(Display* display, Window root, int width,
                                                         int height) {
  auto image = std::make_unique<ShmImage>(display);
  if (auto status = image->init(root, width, height); !status) {
    return core::Fail(status.error());
  }
  return image;
}

core::Status ShmImage::init(Window root, int width, int height) {
  const int screen = DefaultScreen(display_);
  image_.reset(XShmCreateImage(display_, DefaultVisual(display_, screen),
                               static_cast<unsigned>(DefaultDepth(display_, screen)), ZPixmap,
                               nullptr, &info_, static_cast<unsigned>(width),
                               static_cast<unsigned>(height)));
  if (!image_) return core::Fail(core::Error::New("XShmCreateImage failed"));
  if (auto status = checkLayout(*image_); !status) return status;
  const std::size_t size =
      static_cast<std::size_t>(image_->bytes_per_line) * static_cast<std::size_t>(image_->height);
  info_.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (info_.shmid == -1) return core::Fail(core::Errorf("shmget: {}", errnoText(errno)));
  void* address = shmat(info_.shmid, nullptr, 0);
  if (address == reinterpret_cast<void*>(static_cast<std::intptr_t>(-1))) {
    return core::Fail(core::Errorf("shmat: {}", errnoText(errno)));
  }
  info_.shmaddr = static_cast<char*>(address);
  image_->data = info_.shmaddr;
  info_.readOnly = False;
  if (XShmAttach(display_, &info_) == 0) return core::Fail(core::Error::New("XShmAttach failed"));
  attached_ = true;
  XSync(display_, False);
  shmctl(info_.shmid, IPC_RMID, nullptr);
  removed_ = true;
  if (!probe(root)) {
    return core::Fail(core::Error::New("the server cannot read this process's shared memory"));
  }
  return {};
}

bool ShmImage::probe(Window root) {
  const int screen = DefaultScreen(display_);
  ImagePtr one(XShmCreateImage(display_, DefaultVisual(display_, screen),
                               static_cast<unsigned>(DefaultDepth(display_, screen)), ZPixmap,
                               info_.shmaddr, &info_, 1, 1));
  if (!one) return false;
  const bool ok = XShmGetImage(display_, root, one.get(), 0, 0, AllPlanes) != 0;
  one->data = nullptr;  // the segment is not Xlib's to free
  return ok;
}

ShmImage::~ShmImage() {
  if (attached_) XShmDetach(display_, &info_);
  if (image_) image_->data = nullptr;
  image_.reset();
  if (info_.shmaddr != nullptr) shmdt(info_.shmaddr);
  if (info_.shmid != -1 && !removed_) shmctl(info_.shmid, IPC_RMID, nullptr);
}

class ShmGrabber final : public Grabber {
 public:
  ShmGrabber(Display* display, Window root, std::unique_ptr<ShmImage> image)
      : display_(display), root_(root), image_(std::move(image)) {}

  core::Status Grab(int x, int y) override {
    if (!image_) {
      return core::Fail(
          core::Errorf("xshm: no image after a failed resize: {}", ErrDesktopUnavailable));
    }
    if (XShmGetImage(display_, root_, image_->Image(), x, y, AllPlanes) == 0) {
      return core::Fail(core::Errorf("xshm: cannot read {}x{} at {},{}: {}", image_->Image()->width,
                                     image_->Image()->height, x, y, ErrDesktopUnavailable));
    }
    return {};
  }

  std::span<std::uint8_t> Pixels() override {
    if (!image_) return {};
    const XImage* image = image_->Image();
    return {
        reinterpret_cast<std::uint8_t*>(image->data),
        static_cast<std::size_t>(image->bytes_per_line) * static_cast<std::size_t>(image->height)};
  }

  core::Status Resize(int width, int height) override {
    image_.reset();  // the old segment goes before the new one is made
    auto image = ShmImage::Create(display_, root_, width, height);
    if (!image) return core::Fail(core::Errorf("xshm: {}", image.error()));
    image_ = std::move(*image);
    return {};
  }

 private:
  Display* display_;
  Window root_;
  std::unique_ptr<ShmImage> image_;  // null after a failed Resize
};

}  // namespace

core::Result<std::unique_ptr<Grabber>> makeShmGrabber(Display* display, Window root, int width,
                                                      int height) {
  if (XShmQueryExtension(display) == 0) {
    return core::Fail(core::Error::New("the server has no MIT-SHM extension"));
  }
  auto image = ShmImage::Create(display, root, width, height);
  if (!image) return core::Fail(image.error());
  return std::make_unique<ShmGrabber>(display, root, std::move(*image));
}

}  // namespace ovrix::capture
