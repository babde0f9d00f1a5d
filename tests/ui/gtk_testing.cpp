#include "ui/gtk_testing.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "capture/testing/ask_to_close.h"
#include "capture/testing/xvfb.h"
#include "core/log.h"
#include "ui/gdkx_gtk.h"

namespace ovrix::ui::testing {
namespace {

// Takes lines from any thread and joins them as they come, adding no separator. All returns a copy
// made under the lock, so a reader is unaffected by later writes.
class Recorder final : public core::LogSink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    all_.append(line);
  }
  std::string All() {
    std::lock_guard lock(mu_);
    return all_;
  }

 private:
  std::mutex mu_;
  std::string all_;
};

struct Shared {
  // Stays empty when the server did not start; SetUp tests for that.
  std::string display;
  std::shared_ptr<Recorder> log;
  // Never stopped: it ends by itself when this program's connections do.
  std::unique_ptr<capture::testing::Xvfb> server;
};

// Made once; never destroyed, like the GTK thread that uses the server.
Shared& shared() {
  static Shared& s = []() -> Shared& {
    auto& made = *new Shared;
    made.log = std::make_shared<Recorder>();
    // Installed first, so that what is logged while the server and GTK start is recorded too.
    core::SetLogSink(made.log);
    auto server = capture::testing::Xvfb::Start(
        {.Width = 1366,
         .Height = 768,
         .Extra = {"-terminate"},
         .WindowManager = capture::testing::Xvfb::WindowManagerFromEnv()});
    if (!server) {
      ADD_FAILURE() << server.error().Message();
      return made;
    }
    made.display = (*server)->Name();
    made.server = std::move(*server);
    // GTK picks its display from the environment when it is initialised, so this has to come
    // before gtk::Start.
    setenv("DISPLAY", made.display.c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    // GTK's recently used files (the file chooser's first view) of this
    // program alone: none, instead of the user's.
    std::string data = (std::filesystem::temp_directory_path() / "ovrix-gtk-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so data holds the real folder name only after
    // the call.
    if (mkdtemp(data.data()) != nullptr) setenv("XDG_DATA_HOME", data.c_str(), 1);
    if (core::Status up = gtk::Start(); !up) ADD_FAILURE() << up.error().Message();
    return made;
  }();
  return s;
}

// Goes depth first, so texts come in the order of the children. A button's own label is found as
// its child.
void collect(GtkWidget* widget, std::vector<std::string>& texts) {
  if (GTK_IS_LABEL(widget)) {
    texts.emplace_back(gtk_label_get_text(GTK_LABEL(widget)));
    return;
  }
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* c = children; c != nullptr; c = c->next)
      collect(GTK_WIDGET(c->data), texts);
    // Frees the list alone; the widgets in it still belong to their container.
    g_list_free(children);
  }
}

// Tests the widget itself before its children, so the outermost match on the first matching branch
// wins. Null means no match.
GtkWidget* find(GtkWidget* widget, const std::function<bool(GtkWidget*)>& pred) {
  if (pred(widget)) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* c = children; c != nullptr && found == nullptr; c = c->next) {
    found = find(GTK_WIDGET(c->data), pred);
  }
  g_list_free(children);
  return found;
}

}  // namespace

void GtkTest::SetUp() {
  ASSERT_FALSE(shared().display.empty()) << "no X server for the GTK tests";
}

const std::string& GtkTest::DisplayName() {
  return shared().display;
}

// Nothing clears the recorder between tests, so this also holds lines from earlier ones.
std::string GtkTest::Log() {
  return shared().log->All();
}

void FlushGtkEvents() {
  // The round trip brings every event sent before it into Xlib's queue; GDK's
  // event source, made when GTK started, is dispatched before a task queued
  // after that in the same turn of the loop.
  OnGtk<bool>([] {
    gdk_display_sync(gdk_display_get_default());
    return true;
  });
  // Does nothing itself: waiting for it gives the loop the further turn in which the events
  // brought in above are handled.
  OnGtk<bool>([] { return true; });
}

// The condition is tried before the clock, so it runs at least once even with a limit of zero, and
// once more after the last sleep. With a limit of 50 ms and a quick condition, the tries fall at
// about 0, 20, 40 and 60 ms.
bool Eventually(const std::function<bool()>& pred, core::Clock::duration limit) {
  const auto deadline = core::Clock::now() + limit;
  while (!pred()) {
    if (core::Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Hidden toplevels count too. The pointers carry no reference, so they are good only while the
// windows exist.
std::vector<GtkWidget*> WindowsOfClass(const char* style_class) {
  std::vector<GtkWidget*> found;
  GList* all = gtk_window_list_toplevels();
  for (GList* w = all; w != nullptr; w = w->next) {
    GtkWidget* window = GTK_WIDGET(w->data);
    if (gtk_style_context_has_class(gtk_widget_get_style_context(window), style_class)) {
      found.push_back(window);
    }
  }
  g_list_free(all);
  return found;
}

std::vector<std::string> TextsIn(GtkWidget* widget) {
  std::vector<std::string> texts;
  collect(widget, texts);
  return texts;
}

GtkWidget* ButtonIn(GtkWidget* widget, const std::string& text) {
  return find(widget, [&](GtkWidget* w) {
    if (!GTK_IS_BUTTON(w)) return false;
    const gchar* label = gtk_button_get_label(GTK_BUTTON(w));
    // A button built around a widget of its own, without label text, gives null here.
    return label != nullptr && text == label;
  });
}

// A widget that was given no name answers with its type name, such as GtkLabel, so a search for
// that finds the first such widget.
GtkWidget* NamedIn(GtkWidget* widget, const char* name) {
  return find(widget, [&](GtkWidget* w) { return std::string(gtk_widget_get_name(w)) == name; });
}

XClient::XClient()
    : display_(XOpenDisplay(GtkTest::DisplayName().c_str())),
      probe_(XOpenDisplay(GtkTest::DisplayName().c_str())) {}

XClient::~XClient() {
  if (pending_.valid()) pending_.wait();
  if (probe_ != nullptr) XCloseDisplay(probe_);
  if (display_ != nullptr) XCloseDisplay(display_);
}

bool XClient::Answers(core::Clock::duration limit) {
  if (pending_.valid() && pending_.wait_for(limit) != std::future_status::ready) return false;
  pending_ = std::async(std::launch::async, [probe = probe_] { XSync(probe, False); });
  return pending_.wait_for(limit) == std::future_status::ready;
}

XClient::Geometry XClient::GeometryOf(unsigned long xid) {
  Geometry g;
  XWindowAttributes attrs{};
  if (XGetWindowAttributes(display_, xid, &attrs) == 0) return g;
  Window child = 0;
  // The attributes give a position relative to the parent, which is the frame when a window
  // manager has put one around the window. Translating the window's own origin gives root
  // coordinates in either case.
  XTranslateCoordinates(display_, xid, DefaultRootWindow(display_), 0, 0, &g.x, &g.y, &child);
  g.w = attrs.width;
  g.h = attrs.height;
  // IsViewable also requires all ancestors to be mapped, so a window inside a hidden one does not
  // count.
  g.viewable = attrs.map_state == IsViewable;
  g.override_redirect = attrs.override_redirect != 0;
  return g;
}

unsigned long XClient::Focus() {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display_, &focus, &revert);
  return focus;
}

bool XClient::FocusWithin(unsigned long xid) {
  Window w = Focus();
  const Window root = DefaultRootWindow(display_);
  // Climbs from the focused window to its ancestors. No focus (0) and PointerRoot are special
  // values, not windows to query. The root ends the climb unmatched, and so do eight windows
  // without a match.
  for (int depth = 0; depth < 8 && w != 0 && w != PointerRoot && w != root; ++depth) {
    if (w == xid) return true;
    Window parent = 0;
    Window root_of = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(display_, w, &root_of, &parent, &children, &n) == 0) return false;
    // Only the parent is wanted, but Xlib allocates the list of children all the same.
    if (children != nullptr) XFree(children);
    w = parent;
  }
  return false;
}

void XClient::SetFocus(unsigned long xid) {
  // With None as the focus the server discards key presses. RevertToNone gives the same state when
  // the focused window goes away.
  XSetInputFocus(display_, xid == 0 ? None : xid, RevertToNone, CurrentTime);
  XSync(display_, False);
}

void XClient::Move(int x, int y) {
  XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
  XSync(display_, False);
}

// The server treats these as real input, so the click goes to whatever window is at that point,
// which may be one covering the intended target.
void XClient::Click(int x, int y) {
  XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(display_, 1, True, CurrentTime);
  XTestFakeButtonEvent(display_, 1, False, CurrentTime);
  XSync(display_, False);
}

// Presses the bare key without modifiers: the keysym for a capital letter gives the small one
// unless Shift is already down.
void XClient::PressKey(unsigned long keysym) {
  const KeyCode code = XKeysymToKeycode(display_, keysym);
  XTestFakeKeyEvent(display_, code, True, CurrentTime);
  XTestFakeKeyEvent(display_, code, False, CurrentTime);
  XSync(display_, False);
}

void XClient::PressKeys(const std::vector<unsigned long>& keysyms) {
  for (unsigned long k : keysyms)
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, k), True, CurrentTime);
  // Released in reverse, so modifiers listed first are held throughout: Control then A goes
  // Control down, A down, A up, Control up.
  for (auto k = keysyms.rbegin(); k != keysyms.rend(); ++k)
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, *k), False, CurrentTime);
  XSync(display_, False);
}

void XClient::Type(const std::string& text) {
  const KeyCode shift = XKeysymToKeycode(display_, XK_Shift_L);
  for (const char c : text) {
    // Printable ASCII characters are their own keysyms.
    const auto keysym = static_cast<KeySym>(static_cast<unsigned char>(c));
    const KeyCode code = XKeysymToKeycode(display_, keysym);
    // The current keyboard layout has no key for this character, so it is left out.
    if (code == 0) continue;
    // Shift is needed when the key's plain symbol differs from the one wanted: for "A" the key
    // gives "a", so Shift is held; for "a" it is not.
    const bool shifted = XkbKeycodeToKeysym(display_, code, 0, 0) != keysym;
    if (shifted) XTestFakeKeyEvent(display_, shift, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
    if (shifted) XTestFakeKeyEvent(display_, shift, False, CurrentTime);
  }
  XSync(display_, False);
}

std::string XClient::TitleOf(unsigned long xid) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::string title;
  // The length is in units of 32 bits, so 1024 reads up to 4096 bytes of title. A missing property
  // or one of another type leaves the title empty.
  if (XGetWindowProperty(display_, xid, XInternAtom(display_, "_NET_WM_NAME", False), 0, 1024,
                         False, XInternAtom(display_, "UTF8_STRING", False), &type, &format, &count,
                         &after, &data) == Success &&
      data != nullptr && format == 8) {
    title.assign(reinterpret_cast<const char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  return title;
}

unsigned long XClient::WindowTitled(const std::string& prefix) {
  // Breadth first from the root, to the depth of a client inside a frame.
  std::deque<std::pair<Window, int>> todo{{DefaultRootWindow(display_), 0}};
  while (!todo.empty()) {
    const auto [w, depth] = todo.front();
    todo.pop_front();
    // A hidden window with a matching title does not end the search; its children are still looked
    // at.
    if (depth > 0 && TitleOf(w).starts_with(prefix) && GeometryOf(w).viewable) return w;
    if (depth == 3) continue;
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(display_, w, &root, &parent, &children, &n) == 0) continue;
    for (unsigned int i = 0; i < n; ++i)
      todo.emplace_back(children[i], depth + 1);
    if (children != nullptr) XFree(children);
  }
  return 0;
}

}  // namespace ovrix::ui::testing

namespace ovrix::ui::testing {

void XClient::SetLongs(unsigned long xid, const char* property, const char* type,
                       const std::vector<long>& values) {
  // For format 32 Xlib takes an array of long, even where long has 64 bits, and the count is in
  // elements, not bytes.
  XChangeProperty(display_, xid, XInternAtom(display_, property, False),
                  XInternAtom(display_, type, False), 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(values.data()),
                  static_cast<int>(values.size()));
  XSync(display_, False);
}

void XClient::AskToClose(unsigned long xid) {
  capture::testing::AskToClose(display_, xid);
}

unsigned long XClient::MakeWindow(unsigned long parent, int x, int y, int w, int h, bool managed) {
  XSetWindowAttributes attrs{};
  // Only an unmanaged window directly under the root needs this flag to keep the window manager
  // away. For example, parent 0 with managed false gives True, while a child window gets False.
  attrs.override_redirect = parent == 0 && !managed ? True : False;
  const Window window =
      XCreateWindow(display_, parent == 0 ? DefaultRootWindow(display_) : parent, x, y,
                    static_cast<unsigned>(w), static_cast<unsigned>(h), 0, CopyFromParent,
                    InputOutput, CopyFromParent, CWOverrideRedirect, &attrs);
  if (managed) {
    // Placed where asked, as a person's own placement is, not where the
    // window manager would put it.
    XSizeHints hints{};
    hints.flags = USPosition | USSize;
    hints.x = x;
    hints.y = y;
    hints.width = w;
    hints.height = h;
    XSetWMNormalHints(display_, window, &hints);
  }
  // Mapped after the hints are set, because a window manager reads them when it handles the map
  // request.
  XMapWindow(display_, window);
  XSync(display_, False);
  return window;
}

void XClient::Activate(unsigned long xid) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = xid;
  event.xclient.message_type = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2;  // from a pager: as the person asks
  event.xclient.data.l[1] = CurrentTime;
  // Sent to the root with the substructure masks, because that is where a window manager listens
  // for such requests.
  XSendEvent(display_, DefaultRootWindow(display_), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &event);
  // Sets the focus directly as well, which works without a window manager. The window must be
  // viewable by now, or the server answers with an error.
  XSetInputFocus(display_, xid, RevertToNone, CurrentTime);
  XSync(display_, False);
}

std::vector<long> XClient::Longs(unsigned long xid, const char* property) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::vector<long> values;
  // Reads at most 64 values of whatever type. A missing property, or one not stored in 32-bit
  // items, gives an empty list.
  if (XGetWindowProperty(display_, xid, XInternAtom(display_, property, False), 0, 64, False,
                         AnyPropertyType, &type, &format, &count, &after, &data) == Success &&
      data != nullptr && format == 32) {
    // Xlib hands 32-bit items over as long, so stepping through them as 32-bit integers would go
    // wrong where long has 64 bits.
    const auto* longs = reinterpret_cast<const long*>(data);
    values.assign(longs, longs + count);
  }
  if (data != nullptr) XFree(data);
  return values;
}

unsigned long XClient::Root() {
  return DefaultRootWindow(display_);
}

void XClient::Destroy(unsigned long xid) {
  XDestroyWindow(display_, xid);
  XSync(display_, False);
}

}  // namespace ovrix::ui::testing
