// A stand-in for the picker program: does what its name argument says, so
// that PickFile's handling of the process is seen without a dialog.
//
//   fake_picker PARENT-PID WHAT
//   WHAT: print:TEXT      writes TEXT, exits 0
//         fail            one line on stderr, exits 1
//         quiet-fail      exits 3 without a word
//         long            writes 70 KiB to stdout, then waits to be ended
//         stay:FILE       writes "/chosen", makes FILE, waits to be ended
//         deaf:FILE       ignores SIGTERM, makes FILE, waits to be ended
//         args...         writes its two arguments, joined by a newline
//         fds             writes how many descriptors above stderr are open
//         mask            writes "blocked" when any stop signal is blocked
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

namespace {

void put(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

[[noreturn]] void waitToBeEnded() {
  for (;;)
    pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 9;
  const std::string what = argv[2];
  if (what.starts_with("print:")) {
    put(what.substr(6));
    return 0;
  }
  if (what == "fail") {
    std::fputs("some noise first\npicker: cannot open the display\n", stderr);
    return 1;
  }
  if (what == "quiet-fail") return 3;
  if (what == "long") {
    put(std::string(70 * 1024, 'a'));
    waitToBeEnded();
  }
  if (what.starts_with("stay:")) {
    put("/chosen");
    std::ofstream(what.substr(5)) << "here";
    waitToBeEnded();
  }
  if (what.starts_with("deaf:")) {
    signal(SIGTERM, SIG_IGN);
    std::ofstream(what.substr(5)) << "here";
    waitToBeEnded();
  }
  if (what.starts_with("args")) {
    put(std::string(argv[1]) + "\n" + argv[2]);
    return 0;
  }
  if (what == "fds") {
    int open_fds = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return 8;
    const int own = dirfd(dir);
    while (const dirent* e = readdir(dir)) {
      const int fd = std::atoi(e->d_name);
      if (e->d_name[0] != '.' && fd > 2 && fd != own) ++open_fds;
    }
    closedir(dir);
    put(std::to_string(open_fds));
    return 0;
  }
  if (what == "mask") {
    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    bool blocked = false;
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
      blocked = blocked || sigismember(&mask, sig) == 1;
    put(blocked ? "blocked" : "free");
    return 0;
  }
  return 9;
}
