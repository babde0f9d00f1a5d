// A bounded first-in first-out queue between threads.
//
// The capacity is fixed at construction; every operation states what it does
// when the queue is full: TrySend drops (returns false), Send waits for room
// until cancelled or closed. Close() wakes every waiter: later sends fail, and
// receivers first drain what is left, then get ErrQueueClosed.
//
// Any thread may call any method. The lock is held only while values are moved
// in and out, so T's move operations must not call back into the queue.
#ifndef OVRIX_CORE_QUEUE_H_
#define OVRIX_CORE_QUEUE_H_

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "core/cancel.h"
#include "core/error.h"

namespace ovrix::core {

// The queue was closed: the caller should stop sending or receiving.
inline const Error& ErrQueueClosed = Sentinel("queue: closed");

template <typename T>
class Queue {
 public:
  // A capacity of 0 is taken as 1.
  explicit Queue(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Adds value if there is room and the queue is open; never waits.
  [[nodiscard]] bool TrySend(T value) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
    }
    not_empty_.notify_one();
    return true;
  }

  // Adds value, waiting while the queue is full. Fails with ErrCancelled,
  // ErrTimeout or ErrQueueClosed; the value is then dropped.
  [[nodiscard]] Status Send(T value, std::stop_token token, Deadline deadline = Deadline::max()) {
    {
      std::unique_lock lock(mu_);
      const auto ready = [&] { return closed_ || items_.size() < capacity_; };
      if (!WaitLocked(not_full_, lock, token, deadline, ready)) {
        return Fail(token.stop_requested() ? ErrCancelled : ErrTimeout);
      }
      if (closed_) return Fail(ErrQueueClosed);
      items_.push_back(std::move(value));
    }
    not_empty_.notify_one();
    return {};
  }

  // Takes the oldest value if there is one; never waits.
  [[nodiscard]] std::optional<T> TryRecv() {
    std::optional<T> value;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return std::nullopt;
      value.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    not_full_.notify_one();
    return value;
  }

  // Takes the oldest value, waiting while the queue is empty. Fails with
  // ErrCancelled, ErrTimeout, or ErrQueueClosed once closed and drained.
  [[nodiscard]] Result<T> Recv(std::stop_token token, Deadline deadline = Deadline::max()) {
    std::optional<T> value;
    {
      std::unique_lock lock(mu_);
      const auto ready = [&] { return closed_ || !items_.empty(); };
      if (!WaitLocked(not_empty_, lock, token, deadline, ready)) {
        return Fail(token.stop_requested() ? ErrCancelled : ErrTimeout);
      }
      if (items_.empty()) return Fail(ErrQueueClosed);
      value.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    not_full_.notify_one();
    return std::move(*value);
  }

  // Refuses further sends and wakes every waiter. Idempotent.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  [[nodiscard]] bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  [[nodiscard]] std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  [[nodiscard]] std::size_t Capacity() const noexcept { return capacity_; }

 private:
  // Waits until ready() holds; false if cancelled or past the deadline first.
  template <typename Ready>
  static bool WaitLocked(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                         std::stop_token& token, Deadline deadline, Ready ready) {
    if (deadline == Deadline::max()) return cv.wait(lock, token, ready);
    return cv.wait_until(lock, token, deadline, ready);
  }

  const std::size_t capacity_;
  // mu_ guards items_ and closed_.
  mutable std::mutex mu_;
  std::deque<T> items_;
  bool closed_ = false;
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
};

}  // namespace ovrix::core

#endif  // OVRIX_CORE_QUEUE_H_
