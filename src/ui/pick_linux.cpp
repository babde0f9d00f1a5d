#include "ui/pick_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "core/cancel.h"
#include "core/log.h"
#include "ui/own_x11.h"

extern char** environ;  // NOLINT: the environment the picker inherits

namespace ovrix::ui {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMostPath = 64 * 1024;   // more is not a path
constexpr std::size_t kMostErrors = 4 * 1024;  // the tail of stderr that is kept
constexpr std::size_t kMostLine = 300;         // of which the last line, at most
constexpr auto kTermLimit = 2s;                // from SIGTERM to SIGKILL
constexpr auto kKillLimit = 2s;                // from SIGKILL to giving up on it
constexpr auto kTick = 20ms;                   // polling for the end without a pidfd

std::string errnoText(int err) {
  return std::error_code(err, std::generic_category()).message();
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }

  [[nodiscard]] int Get() const { return fd_; }
  [[nodiscard]] bool Valid() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;   // ours, non-blocking
  Fd write;  // the picker's
};

core::Result<Pipe> makePipe() {
  std::array<int, 2> fds{};
  if (pipe2(fds.data(), O_CLOEXEC) != 0) {
    return core::Fail(core::Errorf("picker: pipe: {}", errnoText(errno)));
  }
  Pipe pipe{Fd(fds[0]), Fd(fds[1])};
  if (fcntl(pipe.read.Get(), F_SETFL, O_NONBLOCK) != 0) {
    return core::Fail(core::Errorf("picker: pipe: {}", errnoText(errno)));
  }
  return pipe;
}

// posix_spawn's settings, released on every way out.
class SpawnSettings {
 public:
  SpawnSettings() {
    attr_ok_ = posix_spawnattr_init(&attr_) == 0;
    actions_ok_ = posix_spawn_file_actions_init(&actions_) == 0;
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;
  ~SpawnSettings() {
    if (actions_ok_) posix_spawn_file_actions_destroy(&actions_);
    if (attr_ok_) posix_spawnattr_destroy(&attr_);
  }

  // The picker starts with no signal blocked and the stop signals at their
  // defaults, whatever the calling thread has; its stdin is /dev/null, its
  // stdout and stderr the pipes, and nothing else of the agent is open in it.
  int Prepare(int out, int err) {
    if (!attr_ok_ || !actions_ok_) return ENOMEM;
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM})
      sigaddset(&defaults, sig);
    if (int rc = posix_spawnattr_setsigmask(&attr_, &none); rc != 0) return rc;
    if (int rc = posix_spawnattr_setsigdefault(&attr_, &defaults); rc != 0) return rc;
    if (int rc = posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        rc != 0) {
      return rc;
    }
    if (int rc =
            posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        rc != 0) {
      return rc;
    }
    if (int rc = posix_spawn_file_actions_adddup2(&actions_, out, STDOUT_FILENO); rc != 0)
      return rc;
    if (int rc = posix_spawn_file_actions_adddup2(&actions_, err, STDERR_FILENO); rc != 0)
      return rc;
    return posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
  }

  const posix_spawnattr_t* Attr() const { return &attr_; }
  const posix_spawn_file_actions_t* Actions() const { return &actions_; }

 private:
  posix_spawnattr_t attr_{};
  posix_spawn_file_actions_t actions_{};
  bool attr_ok_ = false;
  bool actions_ok_ = false;
};

// The started picker until it is reaped: its pipes, a pidfd to wait on it
// (where the kernel gives one), and its windows counted as the agent's.
class Running {
 public:
  Running(pid_t pid, Fd out, Fd err)
      : pid_(pid),
        pidfd_(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))),
        out_(std::move(out)),
        err_(std::move(err)),
        own_(CountAsOwn(pid)) {}
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  // Never leaves an unreaped child that could still be reaped.
  ~Running() {
    if (!reaped_ && Ended({})) (void)Reap();
  }

  [[nodiscard]] pid_t Pid() const { return pid_; }
  [[nodiscard]] const std::string& Out() const { return out_text_; }
  [[nodiscard]] bool Over() const { return out_text_.size() > kMostPath; }

  // The last line the picker wrote on stderr, cut short and without
  // control characters.
  [[nodiscard]] std::string LastErrorLine() const {
    std::string_view text = err_text_;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
      text.remove_suffix(1);
    if (const auto nl = text.rfind('\n'); nl != std::string_view::npos) text.remove_prefix(nl + 1);
    std::string line;
    for (char c : text.substr(0, kMostLine)) {
      line.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c);
    }
    return line;
  }

  // Waits until the picker has news: output, its end, or wake readable.
  // False when poll itself fails.
  bool Await(int wake) {
    std::array<pollfd, 4> fds{};
    nfds_t n = 0;
    for (int fd : {out_.Get(), err_.Get(), wake, pidfd_.Get()}) {
      if (fd >= 0) fds[n++] = {.fd = fd, .events = POLLIN, .revents = 0};
    }
    const int timeout = pidfd_.Valid() ? -1 : static_cast<int>(kTick.count());
    return poll(fds.data(), n, timeout) >= 0 || errno == EINTR;
  }

  // Takes what the pipes hold now; stops taking output once it is too long.
  void Drain() {
    drainInto(out_, out_text_, kMostPath + 1, false);
    drainInto(err_, err_text_, kMostErrors, true);
  }

  // Whether the picker has ended (not reaped yet), waiting at most limit.
  bool Ended(core::Clock::duration limit) {
    const core::Deadline deadline = core::DeadlineAfter(limit);
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - core::Clock::now());
      const int wait_ms = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
      if (pidfd_.Valid()) {
        pollfd fd{.fd = pidfd_.Get(), .events = POLLIN, .revents = 0};
        const int got = poll(&fd, 1, wait_ms);
        if (got > 0) return true;
        if (got == 0 || errno != EINTR) return false;
        continue;
      }
      siginfo_t info{};
      if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        return errno == ECHILD;  // reaped by someone else: gone all the same
      }
      if (info.si_pid != 0) return true;
      if (wait_ms == 0) return false;
      std::this_thread::sleep_for(
          std::min<core::Clock::duration>(kTick, deadline - core::Clock::now()));
    }
  }

  // After Ended: stops counting its windows as the agent's (before its id
  // can be given to another process), then reaps it. The raw wait status,
  // or nothing when its end was lost.
  std::optional<siginfo_t> Reap() {
    own_.Reset();
    reaped_ = true;
    siginfo_t info{};
    for (;;) {
      if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED) == 0) return info;
      if (errno != EINTR) return std::nullopt;
    }
  }

 private:
  static void drainInto(Fd& fd, std::string& text, std::size_t most, bool keep_tail) {
    std::array<char, 4096> buffer{};
    while (fd.Valid()) {
      const ssize_t n = read(fd.Get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;  // nothing more now
      if (n == 0) {
        fd.Close();
        return;
      }
      text.append(buffer.data(), static_cast<std::size_t>(n));
      if (text.size() >= most) {
        if (!keep_tail) return;
        text.erase(0, text.size() - most);
      }
    }
  }

  pid_t pid_;
  Fd pidfd_;
  Fd out_;
  Fd err_;
  OwnChild own_;
  std::string out_text_;
  std::string err_text_;
  bool reaped_ = false;
};

}  // namespace

core::Result<std::string> PickerBesideSelf() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return core::Fail(core::Errorf("picker: where the agent lives: {}", ec.message()));
  return (self.parent_path() / kPickerName).string();
}

core::Result<std::string> PickFile(const std::string& program, std::stop_token token,
                                   const std::string& technician) {
  auto out = makePipe();
  if (!out) return core::Fail(out.error());
  auto err = makePipe();
  if (!err) return core::Fail(err.error());
  const Fd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.Valid()) return core::Fail(core::Errorf("picker: eventfd: {}", errnoText(errno)));

  SpawnSettings settings;
  if (int rc = settings.Prepare(out->write.Get(), err->write.Get()); rc != 0) {
    return core::Fail(core::Errorf("picker: cannot start {}: {}", program, errnoText(rc)));
  }
  std::string parent = std::to_string(getpid());
  std::string name = technician;
  std::string file = program;
  std::array<char*, 4> argv{file.data(), parent.data(), name.data(), nullptr};
  pid_t pid = 0;
  if (int rc = posix_spawn(&pid, program.c_str(), settings.Actions(), settings.Attr(), argv.data(),
                           environ);
      rc != 0) {
    return core::Fail(core::Errorf("picker: cannot start {}: {}", program, errnoText(rc)));
  }
  out->write.Close();
  err->write.Close();
  Running run(pid, std::move(out->read), std::move(err->read));

  {
    const std::stop_callback wake_on_stop(token, [fd = wake.Get()] {
      const std::uint64_t one = 1;
      (void)!write(fd, &one, sizeof one);
    });
    bool polled = true;
    while (polled && !token.stop_requested() && !run.Over() && !run.Ended({})) {
      polled = run.Await(wake.Get());
      run.Drain();
    }
    if (!polled) core::Logf("picker: poll: {}", errnoText(errno));
  }

  run.Drain();
  if (!run.Ended({})) {
    // Withdrawn, or too much output, or no way to wait on it: it goes.
    kill(pid, SIGTERM);
    if (!run.Ended(kTermLimit)) {
      kill(pid, SIGKILL);
      if (!run.Ended(kKillLimit)) {
        core::Logf("picker: process {} does not end; it is left", pid);
        if (token.stop_requested()) return std::string();
        return core::Fail(core::Errorf("picker: process {} does not end", pid));
      }
    }
  }
  run.Drain();
  const std::optional<siginfo_t> end = run.Reap();

  if (run.Over()) return core::Fail(core::Error::New("picker: the path is longer than 64 KiB"));
  if (token.stop_requested()) {
    if (run.Out().empty()) return std::string();
    return core::Fail(core::ErrCancelled);
  }
  if (!end) return core::Fail(core::Error::New("picker: its end was lost"));
  if (end->si_code == CLD_EXITED && end->si_status == 0) return run.Out();
  if (const std::string line = run.LastErrorLine(); !line.empty()) {
    return core::Fail(core::Error::New(line));
  }
  if (end->si_code == CLD_EXITED) {
    return core::Fail(core::Errorf("picker: exited with status {}", end->si_status));
  }
  return core::Fail(core::Errorf("picker: ended by signal {}", end->si_status));
}

}  // namespace ovrix::ui
