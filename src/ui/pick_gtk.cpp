#include "ui/pick_gtk.h"

#include <gtk/gtk.h>

#include <chrono>
#include <memory>
#include <utility>

#include "core/queue.h"
#include "ui/gtk_thread_gtk.h"
#include "ui/text.h"
#include "ui/toolkit_gtk.h"

namespace ovrix::ui {
namespace {

using namespace std::chrono_literals;

// After cancellation, how long the dialog has to close and report.
constexpr auto kCloseLimit = 2s;

struct Picker {
  core::Queue<core::Result<std::string>> result{1};
  GtkWidget* dialog = nullptr;  // GTK thread only

  void report(core::Result<std::string> r) { (void)result.TrySend(std::move(r)); }

  // On the GTK thread.
  void open(const std::string& title, const std::shared_ptr<Picker>& self) {
    dialog =
        gtk_file_chooser_dialog_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
                                    GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    GtkFileFilter* all = gtk_file_filter_new();
    gtk_file_filter_set_name(all, "All files");
    gtk_file_filter_add_pattern(all, "*");
    gtk_file_chooser_add_filter(chooser, all);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    g_signal_connect(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
          auto* picker = static_cast<Picker*>(p);
          if (response == GTK_RESPONSE_ACCEPT) {
            gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
            if (name != nullptr && name[0] != '\0') {
              picker->report(std::string(name));
            } else {
              picker->report(core::Fail(core::Error::New("file dialog returned no path")));
            }
            g_free(name);
          }
          gtk_widget_destroy(GTK_WIDGET(d));
        }),
        this);
    gtk::OnDestroy(dialog, [self] {
      self->dialog = nullptr;
      self->report(std::string());  // nothing chosen, unless reported before
    });
    gtk_window_present(GTK_WINDOW(dialog));
  }
};

}  // namespace

core::Result<std::string> PickFile(std::stop_token token, const std::string& technician) {
  if (core::Status up = gtk::Start(); !up) return core::Fail(up.error());
  auto picker = std::make_shared<Picker>();
  const std::string title = "Choose a file to send to " + CleanName(technician);
  if (!gtk::Post([picker, title] { picker->open(title, picker); })) {
    return core::Fail(gtk::ErrNoGtk);
  }
  const std::stop_callback close_on_cancel(token, [picker] {
    (void)gtk::Post([picker] {
      if (picker->dialog != nullptr) gtk_widget_destroy(picker->dialog);
    });
  });
  core::Result<core::Result<std::string>> got = picker->result.Recv(token);
  if (!got) got = picker->result.Recv({}, core::DeadlineAfter(kCloseLimit));
  if (!got) return std::string();  // the dialog is still going away
  if (*got && !(*got)->empty() && token.stop_requested()) return core::Fail(core::ErrCancelled);
  return *std::move(got);
}

}  // namespace ovrix::ui
