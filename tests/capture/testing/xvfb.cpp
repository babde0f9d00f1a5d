#include "capture/testing/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/text.h"

namespace ovrix::capture::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kStartLimit = 30s;
constexpr auto kStopLimit = 10s;
constexpr int kDisplayFd = 3;  // where Xvfb writes its display number

std::string errnoText(int err) {
  return std::generic_category().message(err);
}

// A file descriptor, closed when it goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  [[nodiscard]] int Get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* Get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Waits at most limit for pid to exit; true if it did (and was reaped).
bool waitExit(pid_t pid, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (true) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

void stop(pid_t pid) {
  kill(pid, SIGTERM);
  if (waitExit(pid, kStopLimit)) return;
  kill(pid, SIGKILL);
  waitExit(pid, kStopLimit);
}

// What Xvfb wrote to its log, for the error when it does not start.
std::string readLog(int fd) {
  std::string text;
  lseek(fd, 0, SEEK_SET);
  char buf[4096];
  ssize_t n = 0;
  while ((n = read(fd, buf, sizeof buf)) > 0)
    text.append(buf, static_cast<std::size_t>(n));
  return text;
}

// Reads the display number line that Xvfb writes once it is ready.
core::Result<std::string> readDisplay(int fd) {
  const auto deadline = Clock::now() + kStartLimit;
  std::string line;
  while (line.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return core::Fail(core::Error::New("Xvfb did not report a display in 30 s"));
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return core::Fail(core::Errorf("poll: {}", errnoText(errno)));
    if (ready == 0) continue;
    char buf[64];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return core::Fail(core::Error::New("Xvfb exited before reporting a display"));
    line.append(buf, static_cast<std::size_t>(n));
  }
  line.resize(line.find('\n'));
  if (line.empty() || line.find_first_not_of("0123456789") != std::string::npos) {
    return core::Fail(core::Errorf("Xvfb reported a strange display number {}", core::Quote(line)));
  }
  return ":" + line;
}

}  // namespace

core::Result<std::unique_ptr<Xvfb>> Xvfb::Start(const Options& options) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0)
    return core::Fail(core::Errorf("pipe: {}", errnoText(errno)));
  Fd read_end(pipe_fds[0]);
  Fd write_end(pipe_fds[1]);

  // Xvfb's messages go to a temporary file that only this process can reach.
  std::string log_path = (std::filesystem::temp_directory_path() / "ovrix-xvfb-XXXXXX").string();
  Fd log(mkostemp(log_path.data(), O_CLOEXEC));
  if (log.Get() < 0) return core::Fail(core::Errorf("mkstemp: {}", errnoText(errno)));
  unlink(log_path.c_str());

  SpawnActions actions;
  posix_spawn_file_actions_addopen(actions.Get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(actions.Get(), 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(actions.Get(), log.Get(), 2);
  posix_spawn_file_actions_adddup2(actions.Get(), write_end.Get(), kDisplayFd);

  std::vector<std::string> args = {
      "Xvfb",
      "-displayfd",
      std::to_string(kDisplayFd),
      "-screen",
      "0",
      std::to_string(options.Width) + "x" + std::to_string(options.Height) + "x24",
      "-nolisten",
      "tcp",
      "-noreset",
      "+extension",
      "RANDR"};
  args.insert(args.end(), options.Extra.begin(), options.Extra.end());
  std::vector<char*> argv;
  for (std::string& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "Xvfb", actions.Get(), nullptr, argv.data(), environ);
  if (spawned == ENOENT) {
    return core::Fail(core::Error::New(
        "Xvfb is not installed: the X11 tests need the xvfb package (scripts/setup installs it)"));
  }
  if (spawned != 0) return core::Fail(core::Errorf("start Xvfb: {}", errnoText(spawned)));
  write_end.Reset();

  auto display = readDisplay(read_end.Get());
  if (!display) {
    stop(pid);
    return core::Fail(core::Errorf("{}; its output:\n{}", display.error(), readLog(log.Get())));
  }
  return std::make_unique<Xvfb>(pid, std::move(*display));
}

Xvfb::~Xvfb() {
  stop(pid_);
}

}  // namespace ovrix::capture::testing
