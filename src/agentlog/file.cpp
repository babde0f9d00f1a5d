#include "agentlog/file.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "agentlog/os.h"

namespace ovrix::agentlog {
namespace {

core::Status OSRename(const std::string& from, const std::string& to) {
  if (core::Status s = os::Rename(from, to); !s) {
    return core::Fail(core::Errorf("agentlog: rename {} to {}: {}", from, to, s.error()));
  }
  return {};
}

core::Result<Handle> OSReset(const std::string& path) {
  core::Result<Handle> h = os::OpenFile(path, os::OpenMode::kEmptyAppend);
  if (!h) return core::Fail(core::Errorf("agentlog: open {}: {}", path, h.error()));
  return h;
}

}  // namespace

File::File(Token, std::string path, FileOptions options)
    : path_(std::move(path)),
      max_bytes_(options.max_bytes),
      keep_(options.keep),
      rename_(options.rename ? std::move(options.rename) : RenameFunc(OSRename)),
      reset_(options.reset ? std::move(options.reset) : ResetFunc(OSReset)) {}

core::Result<std::unique_ptr<File>> File::Open(std::string path, FileOptions options) {
  auto file = std::make_unique<File>(Token{}, std::move(path), std::move(options));
  {
    std::lock_guard lock(file->mu_);
    if (core::Status s = file->OpenLocked(); !s) return core::Fail(s.error());
  }
  return file;
}

core::Result<std::size_t> File::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (closed_) return core::Fail(ErrFileClosed);
  // Written as a comparison with what is left below the limit, so that a huge
  // size cannot overflow the sum.
  const std::uint64_t limit = std::max(max_bytes_, retry_at_);
  if (size_ > 0 && (size_ > limit || data.size() > limit - size_)) RotateLocked();
  if (!f_.Valid()) {
    if (core::Status s = OpenLocked(); !s) return core::Fail(s.error());
  }
  const os::WriteOutcome out = os::WriteAll(f_, data);
  size_ += out.written;
  if (!out.status)
    return core::Fail(core::Errorf("agentlog: write {}: {}", path_, out.status.error()));
  return out.written;
}

core::Status File::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  if (!f_.Valid()) return {};
  if (core::Status s = f_.Close(); !s) {
    return core::Fail(core::Errorf("agentlog: close {}: {}", path_, s.error()));
  }
  return {};
}

core::Status File::OpenLocked() {
  core::Result<Handle> h = os::OpenFile(path_, os::OpenMode::kAppend);
  if (!h) return core::Fail(core::Errorf("agentlog: open {}: {}", path_, h.error()));
  core::Result<std::uint64_t> size = os::FileSize(*h);
  if (!size) return core::Fail(core::Errorf("agentlog: stat {}: {}", path_, size.error()));
  f_ = std::move(*h);
  size_ = *size;
  return {};
}

void File::RotateLocked() {
  // The old file is finished; an error closing it changes nothing here.
  static_cast<void>(f_.Close());

  const std::string rotating = path_ + ".rotating";
  if (!rename_(path_, rotating)) {
    // Another process may hold the file open (Windows refuses to rename it
    // then). Start again empty in place; failing that, keep appending and
    // leave the next attempt for kRetryBackoff bytes later.
    if (core::Result<Handle> h = reset_(path_)) {
      f_ = std::move(*h);
      size_ = 0;
      retry_at_ = 0;
      return;
    }
    if (OpenLocked()) retry_at_ = size_ + kRetryBackoff;
    return;
  }

  // Errors below only cost an old copy, never the log itself.
  const auto numbered = [this](int n) { return fmt::format("{}.{}", path_, n); };
  static_cast<void>(os::Remove(numbered(keep_)));
  for (int n = keep_ - 1; n >= 1; --n) {
    static_cast<void>(rename_(numbered(n), numbered(n + 1)));
  }
  static_cast<void>(rename_(rotating, numbered(1)));

  retry_at_ = 0;
  // Nothing is left at path_; if the new file cannot be opened the next
  // Write tries again.
  size_ = 0;
  static_cast<void>(OpenLocked());
}

core::Result<std::unique_ptr<File>> OpenNamed(std::string_view folder, std::string_view name) {
  const std::string dir(folder);
  if (core::Status s = os::MakeDirs(dir); !s) {
    return core::Fail(core::Errorf("agentlog: create folder {}: {}", dir, s.error()));
  }
  return File::Open(os::Join(dir, name));
}

}  // namespace ovrix::agentlog
