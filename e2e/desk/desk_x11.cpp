// ovrix_e2e_desk: the desktop and the person at the PC for the end-to-end
// suite, as one small X client driven through its standard input.
//
// It maps a window that covers the whole screen, below every window mapped
// after it, and paints on it what it is told: solid rectangles (the known
// content that the viewer must see), and a bar that keeps moving across a
// rectangle (continuous motion). It reports the pointer buttons and keys
// that reach that window, so a test sees the technician's input land. And it
// acts for the person at the PC: it lists the top-level windows with their
// titles, clicks at a point of the screen and presses keys, through XTEST as
// a real mouse and keyboard would. It copies and pastes text on the
// CLIPBOARD selection, as another application on the PC would.
//
// Commands, one a line; each is answered by one JSON line that has "ok"
// (true, or false with "error"):
//
//   fill X Y W H RRGGBB      paint a rectangle (reached the server when answered)
//   motion X Y W H           start a bar moving across the rectangle, 60 steps a second
//   motion off               stop it (the rectangle keeps its last picture)
//   windows                  "windows": the viewable top-level windows, topmost
//                            last, with id, title, x, y, w, h, override
//   text X Y RRGGBB TEXT     draw TEXT (printable ASCII, to the end of the line)
//                            with its baseline at Y, from X, in the server's
//                            default font; "w", "h": the box it took, from
//                            X and Y - ascent
//   shot PATH                write what the whole screen shows, whichever
//                            window it belongs to, to PATH as a binary PPM
//   pointer                  "x", "y": where the pointer is
//   pixel X Y                "rgb": the colour on the screen there, as RRGGBB
//   click X Y [BUTTON]       move the pointer there and click (button 1 by default)
//   key NAME [WINDOW]        press and release the key of the keysym NAME
//                            ("Return", "Escape", "a"), after giving WINDOW
//                            (an id from "windows") the keyboard focus; NAME
//                            may hold modifiers before it, joined by "+"
//                            ("Control_L+l")
//   type WINDOW TEXT         type TEXT (printable ASCII, to the end of the
//                            line) after giving WINDOW the keyboard focus (0:
//                            leave the focus where it is), with Shift where
//                            the keyboard needs it
//   close WINDOW             ask WINDOW to close, as a window manager's close
//                            button does (WM_DELETE_WINDOW)
//   copy [BASE64]            own the CLIPBOARD selection with the text whose
//                            UTF-8 bytes are BASE64 (nothing: the empty text)
//                            and serve it as UTF8_STRING (and TARGETS) until
//                            another client takes the selection
//   paste                    "base64": the CLIPBOARD selection converted to
//                            UTF8_STRING; fails when no client owns it, the
//                            owner refuses, or it does not answer within 2 s
//   quit
//
// Events of its own window come as JSON lines with "event": "button" (with
// "button", "down", "x", "y") and "key" (with "key", the keysym's name, and
// "down"). The first line, once the window is up, is
// {"ready":true,"width":W,"height":H}.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
// Xlib's Status macro would change core::Status in the headers below.
#undef Status
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/testing/ask_to_close.h"
#include "core/encoding.h"

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kMotionStep = std::chrono::microseconds(16667);
constexpr int kBarWidth = 40;
constexpr int kBarStep = 12;
// How long a paste waits for the selection's owner.
constexpr auto kPasteLimit = 2s;

// Windows can go between listing them and asking about them; the errors that
// causes are expected and ignored (Xlib would end the process by default).
int ignoreXError(Display*, XErrorEvent*) {
  return 0;
}

void emit(const Json& line) {
  std::cout << line.dump() << '\n' << std::flush;
}

Json failure(const std::string& why) {
  return Json{{"ok", false}, {"error", why}};
}

// "RRGGBB" as a pixel of a 24-bit TrueColor screen.
std::optional<unsigned long> parseRgb(const std::string& hex) {
  unsigned long rgb = 0;
  const auto [end, err] = std::from_chars(hex.data(), hex.data() + hex.size(), rgb, 16);
  if (hex.size() != 6 || err != std::errc() || end != hex.data() + hex.size()) return std::nullopt;
  return rgb;
}

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};

struct Rect {
  int X = 0;
  int Y = 0;
  int W = 0;
  int H = 0;
};

class Desk {
 public:
  explicit Desk(Display* display) : display_(display) {
    const int screen = DefaultScreen(display_);
    root_ = RootWindow(display_, screen);
    width_ = DisplayWidth(display_, screen);
    height_ = DisplayHeight(display_, screen);
    pixmap_ = XCreatePixmap(display_, root_, static_cast<unsigned>(width_),
                            static_cast<unsigned>(height_),
                            static_cast<unsigned>(DefaultDepth(display_, screen)));
    gc_ = XCreateGC(display_, pixmap_, 0, nullptr);
    XSetForeground(display_, gc_, 0);
    XFillRectangle(display_, pixmap_, gc_, 0, 0, static_cast<unsigned>(width_),
                   static_cast<unsigned>(height_));

    // The pixmap is the window's background, so the server repaints it by
    // itself whenever a window above goes away.
    XSetWindowAttributes attributes{};
    attributes.background_pixmap = pixmap_;
    attributes.override_redirect = True;
    attributes.event_mask = ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask;
    window_ = XCreateWindow(display_, root_, 0, 0, static_cast<unsigned>(width_),
                            static_cast<unsigned>(height_), 0, CopyFromParent, InputOutput, nullptr,
                            CWBackPixmap | CWOverrideRedirect | CWEventMask, &attributes);
    XStoreName(display_, window_, "ovrix-e2e-desk");
    clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
    targets_ = XInternAtom(display_, "TARGETS", False);
    utf8_ = XInternAtom(display_, "UTF8_STRING", False);
    incr_ = XInternAtom(display_, "INCR", False);
    paste_property_ = XInternAtom(display_, "OVRIX_E2E_DESK_PASTE", False);
    XMapWindow(display_, window_);
    // At the bottom of the stack, under every window, wherever the window
    // manager keeps its own: openbox stacks the frames it makes below its
    // support window, which a window mapped after it (this one) is above.
    XLowerWindow(display_, window_);
    XSync(display_, False);
  }

  Desk(const Desk&) = delete;
  Desk& operator=(const Desk&) = delete;

  ~Desk() {
    XDestroyWindow(display_, window_);
    XFreeGC(display_, gc_);
    XFreePixmap(display_, pixmap_);
  }

  [[nodiscard]] int Width() const { return width_; }
  [[nodiscard]] int Height() const { return height_; }
  [[nodiscard]] int Fd() const { return ConnectionNumber(display_); }

  // How long poll may sleep before the next motion step or the end of a
  // paste's wait is due.
  [[nodiscard]] int PollTimeoutMs() const {
    std::optional<Clock::time_point> due;
    if (motion_) due = next_step_;
    if (paste_deadline_ && (!due || *paste_deadline_ < *due)) due = paste_deadline_;
    if (!due) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now());
    return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
  }

  // Whether a paste waits for its answer; no command is read meanwhile.
  [[nodiscard]] bool Pasting() const { return paste_deadline_.has_value(); }

  // Fails a paste whose owner has not answered in time.
  void CheckPaste() {
    if (!paste_deadline_ || Clock::now() < *paste_deadline_) return;
    paste_deadline_.reset();
    emit(failure("paste: the selection's owner did not answer within 2 s"));
  }

  void StepMotion() {
    if (!motion_ || Clock::now() < next_step_) return;
    next_step_ += kMotionStep;
    if (next_step_ < Clock::now()) next_step_ = Clock::now() + kMotionStep;  // fell behind
    const Rect& r = *motion_;
    paint(r, 0x404040);
    const int travel = std::max(r.W - kBarWidth, 1);
    paint(Rect{r.X + bar_ % travel, r.Y, std::min(kBarWidth, r.W), r.H}, 0xf0f0f0);
    bar_ += kBarStep;
    XSync(display_, False);
  }

  void HandleEvents() {
    while (XPending(display_) > 0) {
      XEvent event{};
      XNextEvent(display_, &event);
      if (event.xany.window != window_) continue;
      switch (event.type) {
        case SelectionRequest:
          serveSelection(event.xselectionrequest);
          break;
        case SelectionClear:
          if (event.xselectionclear.selection == clipboard_) copied_.reset();
          break;
        case SelectionNotify:
          if (event.xselection.selection == clipboard_ && paste_deadline_) pasted(event.xselection);
          break;
        case ButtonPress:
        case ButtonRelease:
          // Clicked windows get the keyboard, as under a click-to-focus
          // window manager; there is none here.
          if (event.type == ButtonPress)
            XSetInputFocus(display_, window_, RevertToPointerRoot, CurrentTime);
          emit({{"event", "button"},
                {"button", event.xbutton.button},
                {"down", event.type == ButtonPress},
                {"x", event.xbutton.x_root},
                {"y", event.xbutton.y_root}});
          break;
        case KeyPress:
        case KeyRelease: {
          const KeySym keysym = XLookupKeysym(&event.xkey, 0);
          const char* name = XKeysymToString(keysym);
          emit({{"event", "key"},
                {"key", name != nullptr ? name : ""},
                {"down", event.type == KeyPress}});
          break;
        }
        default:
          break;
      }
    }
  }

  // Runs one command line; false when it was "quit".
  bool Run(const std::string& line) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command.empty()) return true;
    if (command == "quit") {
      emit({{"ok", true}});
      return false;
    }
    if (command == "fill") {
      Rect r;
      std::string hex;
      const auto rgb = (in >> r.X >> r.Y >> r.W >> r.H >> hex) ? parseRgb(hex) : std::nullopt;
      if (!rgb || !validRect(r)) {
        emit(failure("fill X Y W H RRGGBB"));
        return true;
      }
      paint(r, *rgb);
      XSync(display_, False);
      emit({{"ok", true}});
    } else if (command == "motion") {
      Rect r;
      if (std::string rest; std::getline(in, rest) && rest.find("off") != std::string::npos) {
        motion_.reset();
        emit({{"ok", true}});
        return true;
      } else if (std::istringstream numbers(rest);
                 !(numbers >> r.X >> r.Y >> r.W >> r.H) || !validRect(r)) {
        emit(failure("motion X Y W H | motion off"));
        return true;
      }
      motion_ = r;
      next_step_ = Clock::now();
      emit({{"ok", true}});
    } else if (command == "text") {
      int x = 0, y = 0;
      std::string hex, text;
      const auto rgb = (in >> x >> y >> hex) ? parseRgb(hex) : std::nullopt;
      if (in.peek() == ' ') in.get();
      std::getline(in, text);
      if (!rgb || text.empty() || !validRect(Rect{x, y, 1, 1})) {
        emit(failure("text X Y RRGGBB TEXT"));
        return true;
      }
      emit(drawText(x, y, *rgb, text));
    } else if (command == "shot") {
      std::string path;
      if (in.peek() == ' ') in.get();
      std::getline(in, path);
      if (path.empty()) {
        emit(failure("shot PATH"));
        return true;
      }
      emit(shot(path));
    } else if (command == "windows") {
      emit({{"ok", true}, {"windows", windows()}});
    } else if (command == "pointer") {
      Window root_back = 0, child = 0;
      int x = 0, y = 0, wx = 0, wy = 0;
      unsigned mask = 0;
      XQueryPointer(display_, root_, &root_back, &child, &x, &y, &wx, &wy, &mask);
      emit({{"ok", true}, {"x", x}, {"y", y}});
    } else if (command == "pixel") {
      int x = 0, y = 0;
      if (!(in >> x >> y) || !validRect(Rect{x, y, 1, 1})) {
        emit(failure("pixel X Y"));
        return true;
      }
      emit({{"ok", true}, {"rgb", pixel(x, y)}});
    } else if (command == "click") {
      int x = 0, y = 0;
      unsigned button = 1;
      if (!(in >> x >> y)) {
        emit(failure("click X Y [BUTTON]"));
        return true;
      }
      in >> button;
      XTestFakeMotionEvent(display_, DefaultScreen(display_), x, y, CurrentTime);
      XTestFakeButtonEvent(display_, button, True, CurrentTime);
      XTestFakeButtonEvent(display_, button, False, CurrentTime);
      XSync(display_, False);
      emit({{"ok", true}});
    } else if (command == "key") {
      std::string chord;
      in >> chord;
      std::vector<KeyCode> codes;
      for (std::size_t at = 0; at <= chord.size();) {
        std::size_t end = chord.find('+', at);
        if (end == std::string::npos || end == at) end = chord.size();
        const std::string name = chord.substr(at, end - at);
        const KeySym keysym = XStringToKeysym(name.c_str());
        const KeyCode code = keysym == NoSymbol ? 0 : XKeysymToKeycode(display_, keysym);
        if (code == 0) {
          emit(failure("key: no key types " + name));
          return true;
        }
        codes.push_back(code);
        at = end + 1;
      }
      if (Window target = 0; in >> target)
        XSetInputFocus(display_, target, RevertToPointerRoot, CurrentTime);
      for (const KeyCode code : codes)
        XTestFakeKeyEvent(display_, code, True, CurrentTime);
      for (auto code = codes.rbegin(); code != codes.rend(); ++code)
        XTestFakeKeyEvent(display_, *code, False, CurrentTime);
      XSync(display_, False);
      emit({{"ok", true}});
    } else if (command == "type") {
      Window target = 0;
      std::string text;
      if (!(in >> target) || in.get() != ' ' || !std::getline(in, text) || text.empty()) {
        emit(failure("type WINDOW TEXT"));
        return true;
      }
      std::vector<std::pair<KeyCode, bool>> keys;  // key, with Shift
      for (const char c : text) {
        const auto key = keyFor(c);
        if (!key) {
          char code[8];
          std::snprintf(code, sizeof code, "0x%02X", static_cast<unsigned char>(c));
          emit(failure(std::string("type: no key types the byte ") + code));
          return true;
        }
        keys.push_back(*key);
      }
      if (target != 0) XSetInputFocus(display_, target, RevertToPointerRoot, CurrentTime);
      const KeyCode shift = XKeysymToKeycode(display_, XK_Shift_L);
      for (const auto& [code, shifted] : keys) {
        if (shifted) XTestFakeKeyEvent(display_, shift, True, CurrentTime);
        XTestFakeKeyEvent(display_, code, True, CurrentTime);
        XTestFakeKeyEvent(display_, code, False, CurrentTime);
        if (shifted) XTestFakeKeyEvent(display_, shift, False, CurrentTime);
      }
      XSync(display_, False);
      emit({{"ok", true}});
    } else if (command == "close") {
      Window target = 0;
      if (!(in >> target)) {
        emit(failure("close WINDOW"));
        return true;
      }
      ovrix::capture::testing::AskToClose(display_, target);
      emit({{"ok", true}});
    } else if (command == "copy") {
      std::string b64;
      in >> b64;
      auto bytes = ovrix::core::Base64Decode(b64);
      if (!bytes) {
        emit(failure("copy [BASE64]: " + bytes.error().Message()));
        return true;
      }
      XSetSelectionOwner(display_, clipboard_, window_, CurrentTime);
      if (XGetSelectionOwner(display_, clipboard_) != window_) {
        emit(failure("copy: the CLIPBOARD selection could not be taken"));
        return true;
      }
      copied_.emplace(bytes->begin(), bytes->end());
      XSync(display_, False);
      emit({{"ok", true}});
    } else if (command == "paste") {
      if (XGetSelectionOwner(display_, clipboard_) == None) {
        emit(failure("paste: no client owns the CLIPBOARD selection"));
        return true;
      }
      XDeleteProperty(display_, window_, paste_property_);
      XConvertSelection(display_, clipboard_, utf8_, paste_property_, window_, CurrentTime);
      XFlush(display_);
      paste_deadline_ = Clock::now() + kPasteLimit;  // answered by pasted() or CheckPaste()
    } else {
      emit(failure("unknown command " + command));
    }
    return true;
  }

 private:
  // The key that types a printable ASCII character, and whether it needs
  // Shift; nothing when the keyboard has no such key.
  [[nodiscard]] std::optional<std::pair<KeyCode, bool>> keyFor(char c) const {
    if (c < 0x20 || c > 0x7e) return std::nullopt;
    // Keysyms of printable ASCII are the characters' codes.
    const auto keysym = static_cast<KeySym>(static_cast<unsigned char>(c));
    const KeyCode code = XKeysymToKeycode(display_, keysym);
    if (code == 0) return std::nullopt;
    if (XkbKeycodeToKeysym(display_, code, 0, 0) == keysym) return std::pair{code, false};
    if (XkbKeycodeToKeysym(display_, code, 0, 1) == keysym) return std::pair{code, true};
    return std::nullopt;
  }

  // Answers another client's request for the text this desk copied:
  // TARGETS, or the text as UTF8_STRING; anything else is refused.
  void serveSelection(const XSelectionRequestEvent& request) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = display_;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    // Clients from before ICCCM 2 name no property: the target is the property.
    const Atom property = request.property != None ? request.property : request.target;
    reply.property = None;
    // The text goes in one piece; larger ones would need INCR, which the
    // suite's texts never do.
    const auto most = static_cast<std::size_t>(
        std::max(XExtendedMaxRequestSize(display_), XMaxRequestSize(display_)) * 4 - 256);
    if (request.selection == clipboard_ && copied_) {
      if (request.target == targets_) {
        const Atom offered[] = {targets_, utf8_};
        XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(offered), 2);
        reply.property = property;
      } else if (request.target == utf8_ && copied_->size() <= most) {
        XChangeProperty(display_, request.requestor, property, utf8_, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(copied_->data()),
                        static_cast<int>(copied_->size()));
        reply.property = property;
      }
    }
    XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(display_);
  }

  // The owner's answer to a paste: the text, in the property it was asked
  // to fill, as base64.
  void pasted(const XSelectionEvent& answer) {
    paste_deadline_.reset();
    if (answer.property == None) {
      emit(failure("paste: the owner refused to give the text as UTF8_STRING"));
      return;
    }
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const int got = XGetWindowProperty(display_, window_, answer.property, 0, 64L << 20, True,
                                       AnyPropertyType, &type, &format, &count, &after, &data);
    const std::unique_ptr<unsigned char, int (*)(void*)> owned(data, XFree);
    if (got != Success || type == None) {
      emit(failure("paste: the text could not be read"));
    } else if (type == incr_) {
      emit(failure(
          "paste: the owner sends the text in pieces (INCR), which the desk does not read"));
    } else if (format != 8 || after != 0) {
      emit(failure("paste: the text came in an unexpected form"));
    } else {
      emit({{"ok", true},
            {"base64", ovrix::core::Base64Encode(std::span<const std::uint8_t>(data, count))}});
    }
  }

  [[nodiscard]] bool validRect(const Rect& r) const {
    return r.W > 0 && r.H > 0 && r.X >= 0 && r.Y >= 0 && r.X + r.W <= width_ &&
           r.Y + r.H <= height_;
  }

  void paint(const Rect& r, unsigned long rgb) {
    XSetForeground(display_, gc_, rgb);
    XFillRectangle(display_, pixmap_, gc_, r.X, r.Y, static_cast<unsigned>(r.W),
                   static_cast<unsigned>(r.H));
    XClearArea(display_, window_, r.X, r.Y, static_cast<unsigned>(r.W), static_cast<unsigned>(r.H),
               False);
  }

  Json drawText(int x, int y, unsigned long rgb, const std::string& text) {
    XFontStruct* font = XQueryFont(display_, XGContextFromGC(gc_));
    if (font == nullptr) return failure("text: the default font cannot be read");
    const int length = static_cast<int>(text.size());
    const int w = XTextWidth(font, text.data(), length);
    const int ascent = font->ascent;
    const int h = font->ascent + font->descent;
    XFreeFontInfo(nullptr, font, 0);
    XSetForeground(display_, gc_, rgb);
    XDrawString(display_, pixmap_, gc_, x, y, text.data(), length);
    XClearArea(display_, window_, x, y - ascent, static_cast<unsigned>(w), static_cast<unsigned>(h),
               False);
    XSync(display_, False);
    return {{"ok", true}, {"w", w}, {"h", h}};
  }

  // The whole screen as a binary PPM (P6, 8 bits a channel) in path.
  [[nodiscard]] Json shot(const std::string& path) const {
    XImage* image = XGetImage(display_, root_, 0, 0, static_cast<unsigned>(width_),
                              static_cast<unsigned>(height_), AllPlanes, ZPixmap);
    if (image == nullptr) return failure("shot: the screen cannot be read");
    std::string rgb;
    rgb.reserve(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 3);
    for (int y = 0; y < height_; ++y) {
      for (int x = 0; x < width_; ++x) {
        const unsigned long value = XGetPixel(image, x, y);
        rgb.push_back(static_cast<char>((value >> 16) & 0xff));
        rgb.push_back(static_cast<char>((value >> 8) & 0xff));
        rgb.push_back(static_cast<char>(value & 0xff));
      }
    }
    XDestroyImage(image);
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << width_ << ' ' << height_ << "\n255\n" << rgb;
    out.close();
    if (!out) return failure("shot: cannot write " + path);
    return {{"ok", true}};
  }

  // What the screen shows at a point, whichever window it belongs to.
  [[nodiscard]] std::string pixel(int x, int y) const {
    XImage* image = XGetImage(display_, root_, x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return "";
    const unsigned long value = XGetPixel(image, 0, 0) & 0xffffff;
    XDestroyImage(image);
    char text[8];
    std::snprintf(text, sizeof text, "%06lx", value);
    return text;
  }

  [[nodiscard]] std::string title(Window window) const {
    const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    const Atom net_name = XInternAtom(display_, "_NET_WM_NAME", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string text;
    if (XGetWindowProperty(display_, window, net_name, 0, 1024, False, utf8, &type, &format, &count,
                           &after, &data) == Success &&
        data != nullptr) {
      if (type == utf8 && format == 8) text.assign(reinterpret_cast<const char*>(data), count);
      XFree(data);
    }
    if (!text.empty()) return text;
    char* name = nullptr;
    if (XFetchName(display_, window, &name) != 0 && name != nullptr) {
      text = name;
      XFree(name);
    }
    return text;
  }

  [[nodiscard]] bool hasWMState(Window window) const {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool has =
        XGetWindowProperty(display_, window, XInternAtom(display_, "WM_STATE", False), 0, 0, False,
                           AnyPropertyType, &type, &format, &count, &after, &data) == Success &&
        type != None;
    if (data != nullptr) XFree(data);
    return has;
  }

  // The window with WM_STATE at or below top (breadth first, a few levels);
  // top itself when there is none.
  [[nodiscard]] Window clientOf(Window top) const {
    std::vector<std::pair<Window, int>> todo{{top, 0}};
    for (std::size_t i = 0; i < todo.size() && i < 256; ++i) {
      const auto [w, depth] = todo[i];
      if (hasWMState(w)) return w;
      if (depth == 3) continue;
      Window root_back = 0, parent = 0;
      Window* children = nullptr;
      unsigned count = 0;
      if (XQueryTree(display_, w, &root_back, &parent, &children, &count) == 0) continue;
      for (unsigned c = 0; c < count; ++c)
        todo.emplace_back(children[c], depth + 1);
      if (children != nullptr) XFree(children);
    }
    return top;
  }

  [[nodiscard]] Json windows() const {
    Window root_back = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    Json list = Json::array();
    if (XQueryTree(display_, root_, &root_back, &parent, &children, &count) == 0) return list;
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes frame{};
      if (XGetWindowAttributes(display_, children[i], &frame) == 0 || frame.map_state != IsViewable)
        continue;
      // Under a window manager the child of the root is its frame; the
      // program's window is the client inside, where the clicks go.
      const Window client = clientOf(children[i]);
      XWindowAttributes a{};
      int x = frame.x;
      int y = frame.y;
      Window child = 0;
      if (client != children[i] && XGetWindowAttributes(display_, client, &a) != 0) {
        XTranslateCoordinates(display_, client, root_, 0, 0, &x, &y, &child);
      } else {
        a = frame;
      }
      list.push_back({{"id", client},
                      {"title", title(client)},
                      {"x", x},
                      {"y", y},
                      {"w", a.width},
                      {"h", a.height},
                      {"override", frame.override_redirect != 0}});
    }
    if (children != nullptr) XFree(children);
    return list;
  }

  Display* display_;
  Window root_ = 0;
  int width_ = 0;
  int height_ = 0;
  Pixmap pixmap_ = 0;
  GC gc_ = nullptr;
  Window window_ = 0;
  Atom clipboard_ = None;
  Atom targets_ = None;
  Atom utf8_ = None;
  Atom incr_ = None;
  Atom paste_property_ = None;
  std::optional<std::string> copied_;  // the text while this desk owns CLIPBOARD
  std::optional<Clock::time_point> paste_deadline_;
  std::optional<Rect> motion_;
  Clock::time_point next_step_;
  int bar_ = 0;
};

}  // namespace

int main() {
  std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
  if (!display) {
    std::cerr << "ovrix_e2e_desk: cannot open the display (is DISPLAY set?)\n";
    return 1;
  }
  int event = 0, error = 0, major = 0, minor = 0;
  if (XTestQueryExtension(display.get(), &event, &error, &major, &minor) == 0) {
    std::cerr << "ovrix_e2e_desk: the display has no XTEST\n";
    return 1;
  }
  XSetErrorHandler(ignoreXError);
  Desk desk(display.get());
  emit({{"ready", true}, {"width", desk.Width()}, {"height", desk.Height()}});

  std::string pending;
  bool input_open = true;
  while (true) {
    // Commands run one at a time: one that waits (paste) holds the rest.
    for (auto end = pending.find('\n'); end != std::string::npos && !desk.Pasting();
         end = pending.find('\n')) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (!desk.Run(line)) return 0;
    }
    desk.HandleEvents();
    desk.CheckPaste();
    if (!desk.Pasting() && pending.find('\n') != std::string::npos) continue;
    if (!input_open && !desk.Pasting()) return 0;  // the driver went away
    // While a paste waits for its answer, the next command waits too.
    const bool read_input = input_open && !desk.Pasting();
    pollfd fds[2] = {{desk.Fd(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    const int ready = poll(fds, read_input ? 2 : 1, desk.PollTimeoutMs());
    if (ready < 0 && errno != EINTR) return 1;
    desk.StepMotion();
    if (ready <= 0 || !read_input || (fds[1].revents & (POLLIN | POLLHUP)) == 0) continue;
    char buf[4096];
    const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      input_open = false;
      continue;
    }
    pending.append(buf, static_cast<std::size_t>(n));
  }
}
