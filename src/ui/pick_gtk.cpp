#include "ui/pick_gtk.h"

#include <gtk/gtk.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "ui/text.h"

namespace ovrix::ui {
namespace {

// Leaves with status, after one line on stderr. The exit handlers of GTK's
// libraries are skipped: the process holds nothing that needs them.
[[noreturn]] void leave(int status, std::string_view line = {}) {
  if (!line.empty()) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    std::fflush(stderr);
  }
  _exit(status);
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Shows the dialog and waits for the person; path gets the chosen file and
// stays empty when the person cancels. False when the dialog chose a file
// it could not name.
bool choose(const std::string& title, std::string& path) {
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
                                  GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  GtkFileFilter* all = gtk_file_filter_new();
  gtk_file_filter_set_name(all, "All files");
  gtk_file_filter_add_pattern(all, "*");
  gtk_file_chooser_add_filter(chooser, all);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_present(GTK_WINDOW(dialog));
  bool named = true;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    gchar* name = gtk_file_chooser_get_filename(chooser);
    named = name != nullptr && name[0] != '\0';
    if (named) path = name;
    g_free(name);
  }
  gtk_widget_destroy(dialog);
  return named;
}

}  // namespace

void PickerMain(int argc, char** argv) {
  if (argc != 3) leave(2, "picker: expected the agent's process id and a name");
  const std::string_view given = argv[1];
  pid_t parent = 0;
  const auto [end, ec] = std::from_chars(given.data(), given.data() + given.size(), parent);
  if (ec != std::errc() || end != given.data() + given.size() || parent <= 1) {
    leave(2, "picker: the agent's process id is not valid");
  }
  // Dies with the agent; if the agent is gone already, the parent is no
  // longer the one that started it.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) leave(1, "picker: cannot follow the agent");
  if (getppid() != parent) leave(1, "picker: the agent that started it is gone");
  // GTK is given no arguments: the name is text to show, never an option.
  if (gtk_init_check(nullptr, nullptr) == FALSE) leave(1, "picker: cannot open the display");
  std::string path;
  if (!choose("Choose a file to send to " + CleanName(argv[2]), path)) {
    leave(1, "file dialog returned no path");
  }
  if (!writeAll(STDOUT_FILENO, path)) leave(1, "picker: cannot hand over the path");
  leave(0);
}

}  // namespace ovrix::ui
