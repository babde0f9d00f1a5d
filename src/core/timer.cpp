#include "core/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>
#include <utility>

#include "core/thread.h"

namespace ovrix::core {
namespace {

// One thread that sleeps until the earliest due task, runs it, and repeats.
// Tasks are kept in `due` (ordered by deadline, then by id so that equal
// deadlines run in the order they were scheduled) and `tasks` (by id, for Stop).
class TimerService {
 public:
  TimerService() : thread_(Joined([this](std::stop_token stop) { Loop(stop); })) {}

  std::uint64_t Schedule(Clock::duration delay, std::function<void()> task) {
    const Deadline when = DeadlineAfter(delay);
    std::uint64_t id;
    {
      std::lock_guard lock(mu_);
      id = ++last_id_;
      due_.emplace(when, id);
      tasks_.emplace(id, Entry{when, std::move(task)});
    }
    cv_.notify_one();
    return id;
  }

  bool Cancel(std::uint64_t id) {
    std::function<void()> dropped;  // destroyed outside the lock
    std::lock_guard lock(mu_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return false;
    due_.erase({it->second.when, id});
    dropped = std::move(it->second.task);
    tasks_.erase(it);
    return true;
  }

 private:
  struct Entry {
    Deadline when;
    std::function<void()> task;
  };

  void Loop(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (due_.empty()) {
        cv_.wait(lock, stop, [this] { return !due_.empty(); });
        continue;
      }
      const auto [when, id] = *due_.begin();
      if (Clock::now() < when) {
        // Wake early when a sooner task arrives or the first one is stopped.
        cv_.wait_until(lock, stop, when, [&] {
          return due_.empty() || *due_.begin() != std::pair{when, id};
        });
        continue;
      }
      due_.erase(due_.begin());
      auto node = tasks_.extract(id);
      lock.unlock();
      node.mapped().task();
      node = {};  // the task's captures die outside the lock too
      lock.lock();
    }
  }

  std::mutex mu_;  // guards last_id_, due_ and tasks_
  std::uint64_t last_id_ = 0;
  std::set<std::pair<Deadline, std::uint64_t>> due_;
  std::map<std::uint64_t, Entry> tasks_;
  std::condition_variable_any cv_;
  std::jthread thread_;  // last: starts after, and stops before, the fields above
};

// Never destroyed: threads that are still finishing while the process exits
// may stop or start timers, and must not find the service gone. Its thread
// ends with the process.
TimerService& Service() {
  static TimerService& service = *new TimerService;
  return service;
}

}  // namespace

bool Timer::Stop() {
  if (id_ == 0) return false;
  return Service().Cancel(std::exchange(id_, 0));
}

Timer AfterFunc(Clock::duration delay, std::function<void()> task) {
  return Timer(Service().Schedule(delay, std::move(task)));
}

}  // namespace ovrix::core
