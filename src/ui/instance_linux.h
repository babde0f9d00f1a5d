// One agent per desktop: a lock file in the user's runtime folder
// ($XDG_RUNTIME_DIR, or a private folder of the user's in the temporary
// folder when it is unset), and a local socket beside it on which the
// running copy listens for a second copy's request to come forward. Both
// are named for the X display ($DISPLAY) as well, since one user may have
// several graphical sessions at once (a local desk and a remote one), each
// with its own agent.
#ifndef OVRIX_UI_INSTANCE_LINUX_H_
#define OVRIX_UI_INSTANCE_LINUX_H_

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace ovrix::ui {

inline constexpr char kInstanceName[] = "OVRIX Connect agent";

// What names a display in the claim: the display without its screen number,
// with no '/' ("localhost:10.0" gives "localhost:10").
[[nodiscard]] std::string DisplayKey(std::string_view display);

// The claim of this process. The lock is kept for the life of the process,
// also after the Instance is gone; the listener stops with the Instance.
class Instance {
  struct Token {
    explicit Token() = default;
  };

 public:
  // Claims name. Null when another copy holds it; that copy is then asked
  // to come forward if raise is set. A claim that cannot be made for any
  // other reason (no usable folder, no lock) gives an Instance without the
  // lock, and the agent runs anyway. Call once, at start-up.
  [[nodiscard]] static std::unique_ptr<Instance> Claim(const std::string& name, bool raise);

  explicit Instance(Token) {}
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
  // Stops the listener and waits for it.
  ~Instance();

  // What a second copy's request does (runs on the listener's thread).
  void OnRaise(std::function<void()> fn);

 private:
  void listen(int socket);
  void serve();

  std::mutex mu_;  // guards on_raise_
  std::function<void()> on_raise_;
  int socket_ = -1;  // listening; closed with the Instance
  int wake_ = -1;    // eventfd that stops the listener
  std::jthread thread_;
};

}  // namespace ovrix::ui

#endif  // OVRIX_UI_INSTANCE_LINUX_H_
