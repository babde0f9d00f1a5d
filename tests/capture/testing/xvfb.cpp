/*
 * Runs an Xvfb server as a child process for X11 tests, with a window manager on it if one is
 * asked for. Start spawns the server, which picks a free display and reports its number through a
 * pipe; the window manager is then started on that display and watched until it manages the
 * screen. Waits have deadlines, and a child that misses its deadline is stopped. Once the Xvfb
 * object exists it owns the server process, and its destructor ends both children.
 */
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
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "capture/xlib_x11.h"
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
  // Can be called early and more than once: setting -1 keeps the destructor from closing a number
  // that may meanwhile belong to another file.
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
    // waitpid gives 0 while the child runs. An error other than an interruption, such as no child
    // of that pid, also counts as gone, because waiting longer would not help. The deadline is
    // tested after this, so at least one look is taken.
    if (done == pid || (done < 0 && errno != EINTR)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// Asks first and then forces: SIGTERM gets 10 s, then SIGKILL, which a process cannot catch. The
// second wait reaps the child so that it does not stay a zombie.
void stop(pid_t pid) {
  kill(pid, SIGTERM);
  if (waitExit(pid, kStopLimit)) return;
  kill(pid, SIGKILL);
  waitExit(pid, kStopLimit);
}

// What Xvfb wrote to its log, for the error when it does not start.
std::string readLog(int fd) {
  std::string text;
  // The child's stderr is a duplicate of this descriptor and shares its file offset, which stands
  // after the last message written. Without the seek the read would find nothing.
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
  // A read may bring just part of the line, so pieces are gathered until the newline. The time
  // left is worked out anew on each pass, which makes 30 s the limit for the whole wait and not
  // for a single poll.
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
    // A read of 0 bytes means that no write end of the pipe is open any more, so the server is
    // gone.
    if (n <= 0) return core::Fail(core::Error::New("Xvfb exited before reporting a display"));
    line.append(buf, static_cast<std::size_t>(n));
  }
  // Cuts the newline and whatever follows. The text "99" and a newline becomes "99" and is
  // returned as ":99"; an empty line or one with other characters is refused below.
  line.resize(line.find('\n'));
  if (line.empty() || line.find_first_not_of("0123456789") != std::string::npos) {
    return core::Fail(core::Errorf("Xvfb reported a strange display number {}", core::Quote(line)));
  }
  return ":" + line;
}

// Whether a window manager runs on the display: the root names its check
// window (_NET_SUPPORTING_WM_CHECK), as EWMH managers do once they manage
// the screen.
bool managed(Display* d) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // A missing property also returns Success, but with a count of 0, so both conditions are needed.
  // One item is requested, so a property that is set gives a count of 1.
  const bool found =
      XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False),
                         0, 1, False, AnyPropertyType, &type, &format, &count, &after,
                         &data) == Success &&
      count == 1;
  if (data != nullptr) XFree(data);
  return found;
}

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

// Starts program on display, killed when this process ends (setpriv's
// parent-death signal), and waits until it manages the screen.
core::Result<pid_t> startWindowManager(const std::string& program, const std::string& display) {
  SpawnActions actions;
  posix_spawn_file_actions_addopen(actions.Get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(actions.Get(), 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(actions.Get(), 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // The inherited DISPLAY is left out, since with two entries the program might pick the wrong
    // one.
    if (std::string_view(*e).starts_with("DISPLAY=")) continue;
    env.emplace_back(*e);
  }
  env.push_back("DISPLAY=" + display);
  // These pointers lead into the strings of env, so env must be complete before this and stay
  // unchanged until the spawn.
  std::vector<char*> envp;
  for (std::string& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  // setpriv replaces itself with the program, so pid is the window manager's own and stop reaches
  // it directly. For the same reason a missing program does not fail the spawn; it shows as an
  // early exit in the loop below.
  std::vector<std::string> args = {"setpriv", "--pdeathsig", "KILL", "--", program};
  std::vector<char*> argv;
  for (std::string& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned =
      posix_spawnp(&pid, "setpriv", actions.Get(), nullptr, argv.data(), envp.data());
  if (spawned != 0) return core::Fail(core::Errorf("start {}: {}", program, errnoText(spawned)));
  // One connection for the whole wait: a server started with -terminate
  // ends when its last client leaves, which a connection per look would be.
  const std::unique_ptr<Display, DisplayCloser> watch(XOpenDisplay(display.c_str()));
  if (!watch) {
    stop(pid);
    return core::Fail(core::Errorf("cannot open {} to watch for {}", display, program));
  }
  const auto deadline = Clock::now() + kStartLimit;
  while (!managed(watch.get())) {
    int status = 0;
    // This also reaps the child, so there is nothing left to stop on this path, unlike at the
    // deadline.
    if (waitpid(pid, &status, WNOHANG) == pid) {
      return core::Fail(
          core::Errorf("{} ended at once (is it installed? scripts/setup installs it)", program));
    }
    if (Clock::now() >= deadline) {
      stop(pid);
      return core::Fail(core::Errorf("{} did not manage the screen in 30 s", program));
    }
    std::this_thread::sleep_for(20ms);
  }
  return pid;
}

}  // namespace

std::string Xvfb::WindowManagerFromEnv() {
  const char* wm = std::getenv("OVRIX_TEST_WM");
  // An unset variable gives an empty name, which Start takes as no window manager.
  return wm != nullptr ? std::string(wm) : std::string();
}

core::Result<std::unique_ptr<Xvfb>> Xvfb::Start(const Options& options) {
  int pipe_fds[2];
  // Close-on-exec keeps both ends out of spawned programs. Xvfb still gets its copy of the write
  // end, because a duplicate made by dup2 does not inherit the flag.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0)
    return core::Fail(core::Errorf("pipe: {}", errnoText(errno)));
  Fd read_end(pipe_fds[0]);
  Fd write_end(pipe_fds[1]);

  // Xvfb's messages go to a temporary file that only this process can reach.
  std::string log_path = (std::filesystem::temp_directory_path() / "ovrix-xvfb-XXXXXX").string();
  // mkostemp replaces the X characters in log_path itself, so the unlink below uses the finished
  // name.
  Fd log(mkostemp(log_path.data(), O_CLOEXEC));
  if (log.Get() < 0) return core::Fail(core::Errorf("mkstemp: {}", errnoText(errno)));
  // The file lives on without a name while a descriptor is open, and disappears by itself once
  // this process and Xvfb have closed theirs.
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
  // Built after the last insert into args, as a reallocation would leave these pointers dangling.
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
  // Xvfb's copy is now the remaining write end. If this one stayed open, a server that died early
  // would not give end of file, and readDisplay would wait out its full limit.
  write_end.Reset();

  auto display = readDisplay(read_end.Get());
  if (!display) {
    // Stopped before the log is read, so that its last messages are in the error.
    stop(pid);
    return core::Fail(core::Errorf("{}; its output:\n{}", display.error(), readLog(log.Get())));
  }
  // From here on the destructor stops the server, which also covers the return below when the
  // window manager fails to start.
  auto server = std::make_unique<Xvfb>(pid, std::move(*display));
  if (!options.WindowManager.empty()) {
    auto wm = startWindowManager(options.WindowManager, server->Name());
    if (!wm) return core::Fail(wm.error());
    server->wm_ = *wm;
  }
  return server;
}

Xvfb::~Xvfb() {
  // The window manager goes first because it is a client of the server. The test skips it when
  // none was started; kill with pid 0 would signal this process's own group.
  if (wm_ > 0) stop(wm_);
  stop(pid_);
}

}  // namespace ovrix::capture::testing
