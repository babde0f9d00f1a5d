// What the GTK tests share: one X server and one GTK thread for the whole
// test program (GTK can be started only once per process), a record of
// every log line, and ways to look at and work the agent's windows as the
// person at the PC would.
//
// The server is started with -terminate: it ends by itself when the test
// program's connections close, so it never outlives the program and never
// goes away under GTK while the program runs.
#ifndef OVRIX_TESTS_UI_GTK_TESTING_H_
#define OVRIX_TESTS_UI_GTK_TESTING_H_

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "core/cancel.h"
#include "ui/gtk_thread_gtk.h"

struct _XDisplay;

namespace ovrix::ui::testing {

using namespace std::chrono_literals;

class GtkTest : public ::testing::Test {
 public:
  // Starts the server (1366 × 768) and GTK on first use. A server or GTK
  // that cannot start fails every test (it never skips one).
  void SetUp() override;
  [[nodiscard]] static const std::string& DisplayName();
  // Every log line written since the program started.
  [[nodiscard]] static std::string Log();
};

// Runs fn on the GTK thread and gives its result; a GTK thread that does not
// answer in 30 s fails the test.
template <typename T>
T OnGtk(std::function<T()> fn) {
  auto got = gtk::Call<T>(std::move(fn), 30s);
  if (!got) {
    ADD_FAILURE() << "GTK thread: " << got.error().Message();
    return T{};
  }
  return std::move(*got);
}

// Returns once the GTK thread has handled every X event that the server
// sent it before this call (as after a request another client made).
void FlushGtkEvents();

// Whether pred holds within limit, asking every 20 ms.
bool Eventually(const std::function<bool()>& pred, core::Clock::duration limit = 20s);

// On the GTK thread: the agent's toplevel windows that carry a style class
// ("ovrix-status", "ovrix-consent", "ovrix-bar") and are still there.
std::vector<GtkWidget*> WindowsOfClass(const char* style_class);
// Every label text and button label inside widget, in order.
std::vector<std::string> TextsIn(GtkWidget* widget);
// The first button labelled text inside widget; null when none.
GtkWidget* ButtonIn(GtkWidget* widget, const std::string& text);
// The label named name inside widget; null when none.
GtkWidget* NamedIn(GtkWidget* widget, const char* name);

// The test's own connection to the server, for what another program or the
// person would do: input through XTest and questions about windows.
class XClient {
 public:
  XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;
  ~XClient();

  struct Geometry {
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
    bool viewable = false;
    bool override_redirect = false;
  };
  [[nodiscard]] Geometry GeometryOf(unsigned long xid);
  [[nodiscard]] unsigned long Focus();
  // Whether the keyboard focus is on xid or a window inside it (GTK hands
  // the focus a window manager gives a toplevel to a child of its own).
  [[nodiscard]] bool FocusWithin(unsigned long xid);
  void SetFocus(unsigned long xid);  // 0: no window has it
  void Move(int x, int y);
  void Click(int x, int y);
  void PressKey(unsigned long keysym);
  // Keys held down together, in order, then let go (Control_L and l: Ctrl+L).
  void PressKeys(const std::vector<unsigned long>& keysyms);
  // Types printable ASCII text key by key, with Shift where a character
  // needs it.
  void Type(const std::string& text);
  // The viewable client window (with WM_STATE under a window manager, a
  // child of the root without one) whose _NET_WM_NAME starts with prefix; 0
  // when there is none.
  [[nodiscard]] unsigned long WindowTitled(const std::string& prefix);
  // A window's _NET_WM_NAME.
  [[nodiscard]] std::string TitleOf(unsigned long xid);
  // What a window manager (or any other client) sends to ask a window to
  // close: WM_DELETE_WINDOW.
  void AskToClose(unsigned long xid);
  // A mapped window of the test's own inside parent (0: the root), at
  // (x, y) within it; gone with the connection or through Destroy. A child
  // of the root is left alone by a window manager unless managed is set.
  unsigned long MakeWindow(unsigned long parent, int x, int y, int w, int h, bool managed = false);
  void Destroy(unsigned long xid);
  [[nodiscard]] unsigned long Root();
  // Asks for xid to become the active window, as a person's click would:
  // through the window manager when one runs, and by the input focus.
  void Activate(unsigned long xid);
  // The 32-bit values of a property; empty when it is not there.
  [[nodiscard]] std::vector<long> Longs(unsigned long xid, const char* property);
  // Sets a property of 32-bit values, as a window manager would.
  void SetLongs(unsigned long xid, const char* property, const char* type,
                const std::vector<long>& values);
  // Whether the server answers a round trip within limit: it answers nobody
  // while another client holds a server grab. A round trip that runs out of
  // time finishes on a connection of its own once the grab is gone; the next
  // call, and the destructor, wait for it.
  [[nodiscard]] bool Answers(core::Clock::duration limit);

 private:
  _XDisplay* display_;
  _XDisplay* probe_;  // for Answers only, opened at the start
  std::future<void> pending_;
};

}  // namespace ovrix::ui::testing

#endif  // OVRIX_TESTS_UI_GTK_TESTING_H_
