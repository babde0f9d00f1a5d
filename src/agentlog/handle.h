// An open file of the operating system, owned.
//
// NativeHandle is the operating system's own value for an open file: a file
// descriptor on POSIX systems, the value of a HANDLE on Windows. -1 means none
// on both (it is INVALID_HANDLE_VALUE on Windows), so the type and its "none"
// are the same everywhere and portable code can pass them around unchanged.
//
// Handle owns one such value and closes it when destroyed. It is move-only and
// not thread-safe: its owner serialises every use.
#ifndef OVRIX_AGENTLOG_HANDLE_H_
#define OVRIX_AGENTLOG_HANDLE_H_

#include <cstdint>
#include <utility>

#include "core/error.h"

namespace ovrix::agentlog {

using NativeHandle = std::intptr_t;
inline constexpr NativeHandle kNoHandle = -1;

class Handle {
 public:
  Handle() noexcept = default;
  // Takes ownership of native (kNoHandle makes an empty Handle).
  explicit Handle(NativeHandle native) noexcept : native_(native) {}
  Handle(Handle&& other) noexcept : native_(std::exchange(other.native_, kNoHandle)) {}
  Handle& operator=(Handle&& other) noexcept;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  // Closes the file; a close error is dropped (call Close to see it).
  ~Handle();

  [[nodiscard]] bool Valid() const noexcept { return native_ != kNoHandle; }
  // The native value, still owned by this Handle; kNoHandle if empty.
  [[nodiscard]] NativeHandle Native() const noexcept { return native_; }
  // Gives up ownership: the caller (or whoever it hands the value to) closes
  // it. The Handle is empty afterwards.
  [[nodiscard]] NativeHandle Release() noexcept { return std::exchange(native_, kNoHandle); }
  // Closes the file and returns the operating system's error, if any. The
  // Handle is empty afterwards either way; closing an empty Handle succeeds.
  [[nodiscard]] core::Status Close();

 private:
  NativeHandle native_ = kNoHandle;
};

}  // namespace ovrix::agentlog

#endif  // OVRIX_AGENTLOG_HANDLE_H_
