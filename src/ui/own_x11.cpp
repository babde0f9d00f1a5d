#include "ui/own_x11.h"

#include <unistd.h>

#include <array>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "capture/display_x11.h"

namespace ovrix::ui {
namespace {

constexpr int kMaxDepth = 64;        // toplevel search upwards
constexpr int kClientDepth = 3;      // client search below a frame
constexpr int kClientWindows = 256;  // windows looked at below a frame

struct XFreer {
  void operator()(void* data) const {
    if (data != nullptr) XFree(data);
  }
};

// The values of a 32-bit property (Xlib hands them out as longs).
std::vector<long> readLongs(Display* display, Window window, Atom property, std::size_t most) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* raw = nullptr;
  if (XGetWindowProperty(display, window, property, 0, static_cast<long>(most), False,
                         AnyPropertyType, &type, &format, &count, &after, &raw) != Success) {
    return {};
  }
  std::unique_ptr<unsigned char, XFreer> data(raw);
  if (data == nullptr || format != 32) return {};
  std::vector<long> values(count);
  for (unsigned long i = 0; i < count; ++i) {
    values[i] = reinterpret_cast<const long*>(data.get())[i];
  }
  return values;
}

struct Tree {
  Window parent = 0;
  std::vector<Window> children;
  bool ok = false;
};

Tree queryTree(Display* display, Window window) {
  Window root = 0;
  Window parent = 0;
  Window* raw = nullptr;
  unsigned int count = 0;
  Tree tree;
  if (XQueryTree(display, window, &root, &parent, &raw, &count) == 0) return tree;
  std::unique_ptr<Window, XFreer> children(raw);
  tree.ok = true;
  tree.parent = parent;
  tree.children.assign(children.get(), children.get() + count);
  return tree;
}

// The ids of child processes whose windows count as the agent's own. Its
// lock is never held across an X request, so that a child is let go at once
// even while a query waits on the server.
class ChildPids {
 public:
  void Add(pid_t pid) {
    std::lock_guard lock(mu_);
    pids_.insert(pid);
  }
  void Remove(pid_t pid) {
    std::lock_guard lock(mu_);
    if (auto it = pids_.find(pid); it != pids_.end()) pids_.erase(it);
  }
  bool Has(long pid) {
    std::lock_guard lock(mu_);
    return pids_.contains(static_cast<pid_t>(pid));
  }

 private:
  std::mutex mu_;  // guards pids_
  std::multiset<pid_t> pids_;
};

// One connection for every query, opened when first needed and again after
// it could not be.
class Probe {
 public:
  ChildPids& Children() { return children_; }

  bool AtPoint(session::ScreenPoint point, bool known) {
    std::lock_guard lock(mu_);
    if (!OpenLocked()) return false;
    Display* display = conn_->Get();
    const Window root = conn_->Root();
    if (known) {
      int x = 0;
      int y = 0;
      Window child = 0;
      if (XTranslateCoordinates(display, root, root, point.X, point.Y, &x, &y, &child) != 0 &&
          OwnedLocked(child)) {
        return true;
      }
    }
    Window pointer_root = 0;
    Window child = 0;
    int root_x = 0;
    int root_y = 0;
    int x = 0;
    int y = 0;
    unsigned int mask = 0;
    if (XQueryPointer(display, root, &pointer_root, &child, &root_x, &root_y, &x, &y, &mask) == 0) {
      return false;
    }
    return OwnedLocked(child);
  }

  bool Foreground() {
    std::lock_guard lock(mu_);
    if (!OpenLocked()) return false;
    Display* display = conn_->Get();
    const auto active =
        readLongs(display, conn_->Root(), XInternAtom(display, "_NET_ACTIVE_WINDOW", False), 1);
    if (!active.empty() && active[0] != 0) return OwnedLocked(static_cast<Window>(active[0]));
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    if (focus == PointerRoot) return false;
    return OwnedLocked(focus);
  }

  std::optional<session::ScreenRect> Rect(Window window) {
    std::lock_guard lock(mu_);
    if (window == 0 || !OpenLocked()) return std::nullopt;
    Display* display = conn_->Get();
    XWindowAttributes attrs{};
    if (XGetWindowAttributes(display, window, &attrs) == 0 || attrs.map_state != IsViewable) {
      return std::nullopt;
    }
    constexpr long kIconic = 3;
    const Atom wm_state = XInternAtom(display, "WM_STATE", False);
    if (auto state = readLongs(display, window, wm_state, 1);
        !state.empty() && state[0] == kIconic) {
      return std::nullopt;
    }
    int x = 0;
    int y = 0;
    Window child = 0;
    if (XTranslateCoordinates(display, window, conn_->Root(), 0, 0, &x, &y, &child) == 0) {
      return std::nullopt;
    }
    session::ScreenRect rect{.X = x, .Y = y, .W = attrs.width, .H = attrs.height};
    const auto frame =
        readLongs(display, window, XInternAtom(display, "_NET_FRAME_EXTENTS", False), 4);
    if (frame.size() == 4) {
      const auto [left, right, top, bottom] =
          std::array{static_cast<int>(frame[0]), static_cast<int>(frame[1]),
                     static_cast<int>(frame[2]), static_cast<int>(frame[3])};
      rect = {.X = x - left, .Y = y - top, .W = rect.W + left + right, .H = rect.H + top + bottom};
    }
    return rect;
  }

 private:
  bool OpenLocked() {
    if (conn_) return true;
    auto conn = capture::Connection::Open("");
    if (!conn) return false;
    conn_.emplace(std::move(*conn));
    pid_atom_ = XInternAtom(conn_->Get(), "_NET_WM_PID", False);
    wm_state_atom_ = XInternAtom(conn_->Get(), "WM_STATE", False);
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0) host_ = host;
    return true;
  }

  // The client window of a child of the root: the window itself when the
  // window manager gave it WM_STATE or no window below it has that (an
  // override-redirect window, or no window manager at all); otherwise the
  // first window below it with WM_STATE, as a reparenting window manager
  // puts the client inside its frame. The frame and its decorations are the
  // window manager's, whatever properties they carry.
  Window ClientLocked(Window top) {
    Display* display = conn_->Get();
    std::deque<std::pair<Window, int>> todo{{top, 0}};
    int seen = 0;
    while (!todo.empty() && seen < kClientWindows) {
      const auto [w, depth] = todo.front();
      todo.pop_front();
      ++seen;
      if (HasLocked(w, wm_state_atom_)) return w;
      if (depth == kClientDepth) continue;
      for (Window c : queryTree(display, w).children)
        todo.emplace_back(c, depth + 1);
    }
    return top;
  }

  bool HasLocked(Window window, Atom property) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* raw = nullptr;
    if (XGetWindowProperty(conn_->Get(), window, property, 0, 0, False, AnyPropertyType, &type,
                           &format, &count, &after, &raw) != Success) {
      return false;
    }
    std::unique_ptr<unsigned char, XFreer> data(raw);
    return type != None;
  }

  // The pid on the client window of top; 0 when it says none or is not of
  // this machine.
  long PidLocked(Window top) {
    const Window client = ClientLocked(top);
    const auto pid = readLongs(conn_->Get(), client, pid_atom_, 1);
    if (pid.empty() || !MachineIsOursLocked(client)) return 0;
    return pid[0];
  }

  // A pid is only meaningful on this machine; a window without
  // WM_CLIENT_MACHINE is taken as local.
  bool MachineIsOursLocked(Window window) {
    XTextProperty text{};
    if (XGetWMClientMachine(conn_->Get(), window, &text) == 0 || text.value == nullptr) return true;
    std::unique_ptr<unsigned char, XFreer> value(text.value);
    const std::string machine(reinterpret_cast<const char*>(value.get()), text.nitems);
    return host_.empty() || machine == host_;
  }

  bool OwnedLocked(Window window) {
    if (window == 0) return false;
    Display* display = conn_->Get();
    const Window root = conn_->Root();
    // Up to the child of the root: the toplevel or the frame around it.
    Window top = window;
    for (int i = 0; i < kMaxDepth && top != root; ++i) {
      const Tree tree = queryTree(display, top);
      if (!tree.ok) return false;
      if (tree.parent == root || tree.parent == 0) break;
      top = tree.parent;
    }
    if (top == root) return false;
    const long pid = PidLocked(top);
    return pid > 0 && (pid == static_cast<long>(getpid()) || children_.Has(pid));
  }

  ChildPids children_;  // locks for itself
  std::mutex mu_;       // guards the fields below and the use of the connection
  std::optional<capture::Connection> conn_;
  Atom pid_atom_ = 0;
  Atom wm_state_atom_ = 0;
  std::string host_;
};

// Process-wide: one connection serves every query. Never destroyed, since
// media threads may still ask while the process exits.
Probe& probe() {
  static Probe& p = *new Probe;
  return p;
}

}  // namespace

bool OwnWindowAt(session::ScreenPoint point, bool known) {
  return probe().AtPoint(point, known);
}

bool OwnForeground() {
  return probe().Foreground();
}

OwnChild::OwnChild(pid_t pid) : pid_(pid) {
  if (pid_ > 0) probe().Children().Add(pid_);
}

OwnChild::OwnChild(OwnChild&& other) noexcept : pid_(std::exchange(other.pid_, 0)) {}

OwnChild& OwnChild::operator=(OwnChild&& other) noexcept {
  if (this != &other) {
    Reset();
    pid_ = std::exchange(other.pid_, 0);
  }
  return *this;
}

OwnChild::~OwnChild() {
  Reset();
}

void OwnChild::Reset() {
  if (pid_ > 0) probe().Children().Remove(std::exchange(pid_, 0));
}

OwnChild CountAsOwn(pid_t pid) {
  return OwnChild(pid);
}

std::optional<session::ScreenRect> ShownRectOf(unsigned long xid) {
  return probe().Rect(xid);
}

}  // namespace ovrix::ui
