#include "ui/instance_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/thread.h"

namespace ovrix::ui {
namespace {

constexpr char kRequest[] = "raise\n";
constexpr int kReadLimitMs = 1000;

// Descriptors that stay open for the life of the process (the lock). Never
// destroyed and never closed: the kernel releases the lock at exit.
void keepForProcess(int fd) {
  static std::mutex& mu = *new std::mutex;
  static std::vector<int>& kept = *new std::vector<int>;
  std::lock_guard lock(mu);
  kept.push_back(fd);
}

bool privateFolder(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() &&
         (st.st_mode & 077) == 0;
}

// $XDG_RUNTIME_DIR when it is an absolute path, else "ovrix-connect-<uid>"
// in the temporary folder, made owner-only; nothing when neither is usable.
std::optional<std::string> runtimeFolder() {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && xdg[0] == '/') {
    return std::string(xdg);
  }
  std::error_code ec;
  const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) return std::nullopt;
  const std::string path = (tmp / ("ovrix-connect-" + std::to_string(getuid()))).string();
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  // Someone else's folder, or one others can write to, is not ours to trust.
  if (!privateFolder(path)) return std::nullopt;
  return path;
}

std::optional<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

const sockaddr* asSockaddr(const sockaddr_un& addr) {
  return reinterpret_cast<const sockaddr*>(&addr);
}

// Asks the copy listening at path to come forward; gives up at once when it
// does not take the request.
void askToComeForward(const std::string& path) {
  const auto addr = socketAddress(path);
  if (!addr) return;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  if (connect(fd, asSockaddr(*addr), sizeof *addr) == 0) {
    (void)send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL);
  }
  close(fd);
}

}  // namespace

std::string DisplayKey(std::string_view display) {
  // The screen number after the display's does not count: ":0" and ":0.1"
  // are the same desktop.
  const std::size_t colon = display.rfind(':');
  if (colon != std::string_view::npos) {
    const std::size_t dot = display.find('.', colon);
    if (dot != std::string_view::npos) display = display.substr(0, dot);
  }
  std::string key(display);
  for (char& c : key) {
    if (c == '/') c = '_';
  }
  return key;
}

std::unique_ptr<Instance> Instance::Claim(const std::string& name, bool raise) {
  auto instance = std::make_unique<Instance>(Token{});
  const std::optional<std::string> folder = runtimeFolder();
  if (!folder) return instance;
  std::string base = *folder + "/" + name;
  if (const char* display = std::getenv("DISPLAY"); display != nullptr && display[0] != '\0') {
    base += " " + DisplayKey(display);
  }
  const int lock = open((base + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) return instance;
  if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
    const bool taken = errno == EWOULDBLOCK;
    close(lock);
    if (!taken) return instance;
    if (raise) askToComeForward(base + ".sock");
    return nullptr;
  }
  keepForProcess(lock);

  // Holding the lock, any socket left at the path is a dead copy's.
  const std::string sock = base + ".sock";
  const auto addr = socketAddress(sock);
  if (!addr) return instance;
  unlink(sock.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return instance;
  if (bind(fd, asSockaddr(*addr), sizeof *addr) != 0 || ::listen(fd, 4) != 0) {
    close(fd);
    return instance;
  }
  instance->listen(fd);
  return instance;
}

void Instance::listen(int socket) {
  wake_ = eventfd(0, EFD_CLOEXEC);
  if (wake_ < 0) {
    close(socket);
    return;
  }
  socket_ = socket;
  thread_ = core::Joined([this] { serve(); });
}

Instance::~Instance() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    (void)write(wake_, &one, sizeof one);
    thread_.join();
  }
  if (socket_ >= 0) close(socket_);
  if (wake_ >= 0) close(wake_);
}

void Instance::OnRaise(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  on_raise_ = std::move(fn);
}

void Instance::serve() {
  while (true) {
    pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int conn = accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0) continue;
    // Only this user's processes may ask.
    ucred peer{};
    socklen_t size = sizeof peer;
    const bool same_user =
        getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == getuid();
    char buf[16] = {};
    std::size_t got = 0;
    pollfd in{conn, POLLIN, 0};
    while (same_user && got < sizeof kRequest - 1 && poll(&in, 1, kReadLimitMs) > 0) {
      const ssize_t n = read(conn, buf + got, sizeof buf - 1 - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    close(conn);
    if (!same_user || std::strncmp(buf, kRequest, sizeof kRequest - 1) != 0) continue;
    std::function<void()> raise;
    {
      std::lock_guard lock(mu_);
      raise = on_raise_;
    }
    if (raise) raise();
  }
}

}  // namespace ovrix::ui
