/*
 * Starts detached threads by passing a heap-allocated task through the void pointer that
 * pthread_create offers. Go owns the task until creation succeeds, then runTask does.
 */
#include "core/thread.h"

#include <pthread.h>

#include <memory>
#include <system_error>
#include <utility>

namespace ovrix::core {
namespace {

using task = std::function<void()>;

// Being noexcept turns an exception from the task, or the call of an empty one, into
// std::terminate.
void* runTask(void* arg) noexcept {
  const std::unique_ptr<task> fn(static_cast<task*>(arg));
  const ThreadFrame frame;
  (*fn)();
  return nullptr;
}

// Owns a pthread_attr_t for the length of one thread creation.
class detachedAttr {
 public:
  detachedAttr() {
    if (int rc = pthread_attr_init(&attr_); rc != 0) fail(rc);
    if (int rc = pthread_attr_setdetachstate(&attr_, PTHREAD_CREATE_DETACHED); rc != 0) {
      // The destructor does not run when the constructor throws, so the attribute is released by
      // hand.
      pthread_attr_destroy(&attr_);
      fail(rc);
    }
  }
  detachedAttr(const detachedAttr&) = delete;
  detachedAttr& operator=(const detachedAttr&) = delete;
  ~detachedAttr() { pthread_attr_destroy(&attr_); }

  const pthread_attr_t* get() const noexcept { return &attr_; }

  // Takes rc because pthread calls return their error number.
  [[noreturn]] static void fail(int rc) {
    throw std::system_error(rc, std::generic_category(), "core: start a thread");
  }

 private:
  pthread_attr_t attr_{};
};

}  // namespace

void Go(std::function<void()> fn) {
  auto owned = std::make_unique<task>(std::move(fn));
  const detachedAttr attr;
  pthread_t thread{};
  // On failure the throw unwinds through owned and attr, which free the task and the attribute.
  if (int rc = pthread_create(&thread, attr.get(), runTask, owned.get()); rc != 0) {
    detachedAttr::fail(rc);
  }
  // The new thread owns the task from here on.
  (void)owned.release();
}

}  // namespace ovrix::core
