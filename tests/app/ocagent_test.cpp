// The agent as a program: started, asked to come forward by a second copy,
// closed by the person and ended by signals, each run under the test's own
// X server with its own folders.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/testing/ask_to_close.h"
#include "capture/x11_fixture.h"
#include "capture/xlib_x11.h"  // after gtest, whose names Xlib's macros would take

extern char** environ;

namespace ovrix::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kAgent[] = OVRIX_TEST_AGENT;

bool eventually(const std::function<bool()>& pred, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

class AgentTest : public capture::testing::X11Test {
 protected:
  void SetUp() override {
    StartServer(ServerOptions());
    std::string root = (fs::temp_directory_path() / "ovrix-agent-XXXXXX").string();
    ASSERT_NE(mkdtemp(root.data()), nullptr);
    root_ = root;
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all);
    display_ = XOpenDisplay(DisplayName().c_str());
    ASSERT_NE(display_, nullptr);
  }

  [[nodiscard]] virtual capture::testing::Xvfb::Options ServerOptions() const { return {}; }

  void TearDown() override {
    for (pid_t pid : running_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (display_ != nullptr) XCloseDisplay(display_);
    fs::remove_all(root_);
    X11Test::TearDown();
  }

  // Starts the agent with its log under cache/<name>, sharing the runtime
  // folder with every other copy of this test.
  // extra: more environment entries ("KEY=value").
  pid_t Start(const std::string& name, std::vector<std::string> args = {},
              const std::vector<std::string>& extra = {}) {
    const fs::path cache = root_ / name;
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string key = entry.substr(0, entry.find('='));
      if (key != "XDG_RUNTIME_DIR" && key != "XDG_CACHE_HOME" && key != "XDG_CONFIG_HOME" &&
          key != "HOME")
        env.push_back(entry);
    }
    env.push_back("XDG_RUNTIME_DIR=" + (root_ / "run").string());
    env.push_back("XDG_CACHE_HOME=" + cache.string());
    env.push_back("HOME=" + root_.string());
    env.push_back("XDG_CONFIG_HOME=" + (root_ / "config").string());
    env.push_back("NO_AT_BRIDGE=1");
    env.push_back("GSETTINGS_BACKEND=memory");
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<char*> envp;
    for (auto& e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string program = kAgent;
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string err = (root_ / (name + ".stderr")).string();
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, kAgent, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0);
    if (spawned == 0) {
      running_.push_back(pid);
      names_[pid] = name;
    }
    return pid;
  }

  // The exit status of pid, or nothing if it is still running after limit.
  std::optional<int> WaitExit(pid_t pid, std::chrono::seconds limit = 60s) {
    int status = 0;
    if (!eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit))
      return std::nullopt;
    std::erase(running_, pid);
    EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  [[nodiscard]] fs::path LogFolder(const std::string& name) const {
    return root_ / name / "OVRIX Connect";
  }
  [[nodiscard]] std::string Log(const std::string& name) const {
    return readFile(LogFolder(name) / "agent.log");
  }
  [[nodiscard]] std::string Stderr(const std::string& name) const {
    return readFile(root_ / (name + ".stderr"));
  }

  // The status window of pid, once it is on screen; 0 before.
  Window StatusWindow(pid_t pid) {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count) == 0) {
      return 0;
    }
    const Atom pid_atom = XInternAtom(display_, "_NET_WM_PID", False);
    Window found = 0;
    for (unsigned i = 0; i < count && found == 0; ++i) {
      XWindowAttributes attrs{};
      if (XGetWindowAttributes(display_, children[i], &attrs) == 0 ||
          attrs.map_state != IsViewable || attrs.override_redirect != 0) {
        continue;
      }
      // Under a window manager the child of the root is its frame.
      const Window client = ClientOf(children[i]);
      Atom type = 0;
      int format = 0;
      unsigned long items = 0;
      unsigned long after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display_, client, pid_atom, 0, 1, False, AnyPropertyType, &type,
                             &format, &items, &after, &data) == Success &&
          data != nullptr) {
        const long owner = *reinterpret_cast<long*>(data);
        XFree(data);
        char* name = nullptr;
        if (owner == pid && XFetchName(display_, client, &name) != 0 && name != nullptr) {
          if (std::string(name) == "OVRIX Connect") found = client;
          XFree(name);
        }
      }
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  // The window with WM_STATE at or just below top; top when none has it.
  Window ClientOf(Window top) {
    const Atom wm_state = XInternAtom(display_, "WM_STATE", False);
    std::vector<Window> todo{top};
    for (std::size_t i = 0; i < todo.size() && i < 64; ++i) {
      Atom type = 0;
      int format = 0;
      unsigned long items = 0;
      unsigned long after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display_, todo[i], wm_state, 0, 0, False, AnyPropertyType, &type,
                             &format, &items, &after, &data) == Success) {
        if (data != nullptr) XFree(data);
        if (type != None) return todo[i];
      }
      Window root = 0;
      Window parent = 0;
      Window* children = nullptr;
      unsigned count = 0;
      if (XQueryTree(display_, todo[i], &root, &parent, &children, &count) != 0) {
        todo.insert(todo.end(), children, children + count);
        if (children != nullptr) XFree(children);
      }
    }
    return top;
  }

  Window WaitForWindow(pid_t pid) {
    Window window = 0;
    EXPECT_TRUE(eventually([&] { return (window = StatusWindow(pid)) != 0; })) << WhyNoWindow(pid);
    return window;
  }

  // What tells why pid's window is not on screen: whether it still runs,
  // its log and stderr, and the windows that are there.
  std::string WhyNoWindow(pid_t pid) {
    std::string why;
    // WNOWAIT: looked at, not reaped, so that WaitExit still sees the end.
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      why += "the agent ended (code " + std::to_string(info.si_code) + ", status " +
             std::to_string(info.si_status) + ")\n";
    } else {
      why += "the agent still runs\n";
    }
    const std::string name = names_.contains(pid) ? names_.at(pid) : std::string();
    why += "--- log ---\n" + Log(name) + "--- stderr ---\n" + Stderr(name) + "--- windows ---\n";
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count);
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes attrs{};
      if (XGetWindowAttributes(display_, children[i], &attrs) == 0) continue;
      char* title = nullptr;
      const Window client = ClientOf(children[i]);
      XFetchName(display_, client, &title);
      why += std::to_string(client) + " \"" + (title != nullptr ? title : "") + "\" map_state " +
             std::to_string(attrs.map_state) + " override " +
             std::to_string(attrs.override_redirect) + "\n";
      if (title != nullptr) XFree(title);
    }
    if (children != nullptr) XFree(children);
    return why;
  }

  Window Focus() {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    return focus;
  }

  void FocusNowhere() {
    XSetInputFocus(display_, None, RevertToNone, CurrentTime);
    XSync(display_, False);
  }

  // What a window manager sends when the person closes a window.
  void AskToClose(Window window) { capture::testing::AskToClose(display_, window); }

  fs::path root_;
  Display* display_ = nullptr;
  std::vector<pid_t> running_;
  std::map<pid_t, std::string> names_;
};

TEST_F(AgentTest, ASecondCopyBringsTheFirstForwardAndLeavesWithoutALog) {
  if (!capture::testing::Xvfb::WindowManagerFromEnv().empty()) {
    GTEST_SKIP() << "under a window manager the raised window does not get the focus (known)";
  }
  const pid_t first = Start("first");
  const Window window = WaitForWindow(first);
  ASSERT_NE(window, 0UL);
  const std::regex banner(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d OVRIX Connect agent \d{8}-\d{6}-\w+\n)");
  EXPECT_TRUE(std::regex_search(Log("first"), banner)) << Log("first");
  EXPECT_TRUE(fs::exists(LogFolder("first") / "agent-crash.log"));

  FocusNowhere();
  const pid_t second = Start("second");
  EXPECT_EQ(WaitExit(second), 0);
  EXPECT_FALSE(fs::exists(LogFolder("second")));
  EXPECT_EQ(Stderr("second"), "");
  EXPECT_TRUE(eventually([&] { return Focus() == window; }));

  kill(first, SIGTERM);
  EXPECT_EQ(WaitExit(first), 0);
  const std::string log = Log("first");
  EXPECT_NE(log.find(" exiting\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("closed by the person at the PC"), std::string::npos) << log;
}

TEST_F(AgentTest, ClosingTheWindowEndsTheProgram) {
  const pid_t agent = Start("agent");
  const Window window = WaitForWindow(agent);
  ASSERT_NE(window, 0UL);
  AskToClose(window);
  EXPECT_EQ(WaitExit(agent), 0);
  const std::string log = Log("agent");
  const auto closed = log.find(" closed by the person at the PC\n");
  ASSERT_NE(closed, std::string::npos) << log;
  EXPECT_NE(log.find(" exiting\n", closed), std::string::npos) << log;
}

TEST_F(AgentTest, InterruptsEndItWithStatusZero) {
  for (const int sig : {SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    const std::string name = "agent" + std::to_string(sig);
    const pid_t agent = Start(name);
    ASSERT_NE(WaitForWindow(agent), 0UL);
    kill(agent, sig);
    EXPECT_EQ(WaitExit(agent), 0);
    EXPECT_NE(Log(name).find(" exiting\n"), std::string::npos) << Log(name);
  }
}

// The program never reads the unattended settings that its test build takes
// from the environment: with a malformed fingerprint it still opens its
// window and runs attended.
TEST_F(AgentTest, KeepsTheUnattendedModeOff) {
  const pid_t agent =
      Start("agent", {}, {"OVRIX_E2E_VIEWER_FP=sha-256 AB", "OVRIX_E2E_TECHNICIAN=Una Tech"});
  ASSERT_NE(WaitForWindow(agent), 0UL) << Stderr("agent");
  kill(agent, SIGINT);
  EXPECT_EQ(WaitExit(agent), 0);
  const std::string log = Log("agent");
  EXPECT_NE(log.find(" exiting\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("unattended"), std::string::npos) << log;
}

// A log-out ends the X server under the agent: it says why, flushes its log
// and ends as it does when asked to, with status 0.
TEST_F(AgentTest, ALostXServerEndsItCleanly) {
  const pid_t agent = Start("agent");
  ASSERT_NE(WaitForWindow(agent), 0UL);
  XCloseDisplay(display_);
  display_ = nullptr;
  StopServer();
  EXPECT_EQ(WaitExit(agent), 0);
  const std::string log = Log("agent");
  const auto gone = log.find(" the X server is gone, ending\n");
  ASSERT_NE(gone, std::string::npos) << log << Stderr("agent");
  EXPECT_NE(log.find(" exiting\n", gone), std::string::npos) << log;
}

// Partial files that a crash left in the Downloads folder go at the next
// start once they are a day old; nothing else there is touched.
TEST_F(AgentTest, StartRemovesDayOldPartialFiles) {
  const fs::path downloads = root_ / "Downloads";
  fs::create_directories(downloads / ".ovrix-3.part");  // a folder: kept
  for (const char* name : {".ovrix-1.part", ".ovrix-2.part", "keep.txt"})
    std::ofstream(downloads / name) << "x";
  const auto old = fs::file_time_type::clock::now() - 25h;
  fs::last_write_time(downloads / ".ovrix-1.part", old);
  fs::last_write_time(downloads / "keep.txt", old);

  const pid_t agent = Start("agent");
  ASSERT_TRUE(eventually([&] {
    return Log("agent").find(" removed 1 old partial files\n") != std::string::npos;
  })) << Log("agent");
  EXPECT_FALSE(fs::exists(downloads / ".ovrix-1.part"));
  for (const char* name : {".ovrix-2.part", ".ovrix-3.part", "keep.txt"})
    EXPECT_TRUE(fs::exists(downloads / name)) << name;
  kill(agent, SIGINT);
  EXPECT_EQ(WaitExit(agent), 0);
}

class AgentWithoutXTestTest : public AgentTest {
 protected:
  [[nodiscard]] capture::testing::Xvfb::Options ServerOptions() const override {
    return {.Extra = {"-extension", "XTEST"}};
  }
};

// An X server without XTEST: the agent still runs (for viewing only) and its
// log says why, once, at start.
TEST_F(AgentWithoutXTestTest, RunsAndLogsWhyInputCannotWork) {
  const pid_t agent = Start("agent");
  ASSERT_NE(WaitForWindow(agent), 0UL);
  const std::regex why(R"(\d\d:\d\d:\d\d input: the X server has no XTEST extension\n)");
  EXPECT_TRUE(eventually([&] { return std::regex_search(Log("agent"), why); })) << Log("agent");
  kill(agent, SIGTERM);
  EXPECT_EQ(WaitExit(agent), 0);
}

TEST_F(AgentTest, OptionsEndItAtOnce) {
  struct Case {
    std::string arg;
    int status;
  };
  for (const Case& c : {Case{"-x", 2}, Case{"--verbose", 2}, Case{"-h", 0}, Case{"--help", 0}}) {
    SCOPED_TRACE(c.arg);
    const std::string name = "options" + std::to_string(c.status) + c.arg;
    const pid_t agent = Start(name, {c.arg});
    EXPECT_EQ(WaitExit(agent), c.status);
    EXPECT_NE(Stderr(name).find("Usage: ocagent"), std::string::npos);
    EXPECT_FALSE(fs::exists(LogFolder(name)));
  }
}

}  // namespace
}  // namespace ovrix::app
