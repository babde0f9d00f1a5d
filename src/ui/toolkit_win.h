// The window toolkit every window of the agent is built with: one window
// class, one window procedure that hands each message to the handlers of its
// window, DPI scaling, one font face, child controls and a message loop.
//
// Threads: a window lives on the thread that made it, for its whole life.
// newWindow, every operation of a window and its destruction run on that
// thread, which then runs messageLoop until the window is destroyed; the
// handlers run there too, inside the loop. Other threads reach a window only
// by posting messages to its handle (PostMessageW, or SendMessageTimeoutW
// with a time limit). Each window on a thread of its own gets its own message
// queue, so no window can stall another.
#ifndef OVRIX_UI_TOOLKIT_WIN_H_
#define OVRIX_UI_TOOLKIT_WIN_H_

#include <windows.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/error.h"
#include "ui/geometry.h"

namespace ovrix::ui {

// The class every window of the agent has; a second copy of the program finds
// the first by it.
inline constexpr wchar_t kWindowClass[] = L"OvrixConnectWindow";
inline constexpr wchar_t kStaticClass[] = L"STATIC";
inline constexpr wchar_t kButtonClass[] = L"BUTTON";
inline constexpr wchar_t kFontFace[] = L"Segoe UI";
// The text size of a window font when windowSpec.fontPx is 0, in 96-DPI pixels.
inline constexpr int kDefaultFontPx = 18;
// The message other threads post to make a window call its onApp handler.
inline constexpr UINT kAppMessage = WM_APP + 1;

class window;

// What a caller asks newWindow for. Every handler is optional and runs on the
// window's thread; a handler may destroy() its window, but must not delete
// the window object itself.
struct windowSpec {
  DWORD exStyle = 0;
  DWORD style = 0;
  std::string title;
  // Position in screen pixels; both 0 centre the window (see createdPlacement).
  int x = 0;
  int y = 0;
  // Outer size in 96-DPI units.
  int width = 0;
  int height = 0;
  std::function<void(window&, int id)> onCommand;  // WM_COMMAND, with the control id
  // WM_CLOSE. A window never closes itself: without onClose, WM_CLOSE (Alt+F4
  // included) does nothing.
  std::function<void(window&)> onClose;
  std::function<void(window&, UINT_PTR id)> onTimer;  // WM_TIMER
  std::function<void(window&)> onApp;                 // kAppMessage
  // Sees every message first; a result means handled, and is returned.
  std::function<std::optional<LRESULT>(window&, UINT message, WPARAM, LPARAM)> onMessage;
  int fontPx = 0;  // the window font's text size in 96-DPI pixels; 0 means kDefaultFontPx
  // Overrides the placement: the rectangle in device pixels for the window's DPI.
  std::function<placement(int dpi)> place;
  // The DPI the window is laid out at instead of its own (dpiOf); 0 means its
  // own. For tests, which cannot change the DPI of their desktop.
  int dpi = 0;
};

struct fontDelete {
  void operator()(HFONT font) const { DeleteObject(font); }
};
// A font that is deleted with its owner.
using fontHandle = std::unique_ptr<std::remove_pointer_t<HFONT>, fontDelete>;

// One window made by newWindow; see the threading rules above.
class window {
  // Lets only newWindow construct.
  struct made {
    explicit made() = default;
  };

 public:
  window(made, windowSpec spec, HWND hwnd);
  // Destroys the window if it still exists (without ending the thread's
  // message loop) and deletes its font.
  ~window();
  window(const window&) = delete;
  window& operator=(const window&) = delete;

  [[nodiscard]] const windowSpec& spec() const { return spec_; }
  [[nodiscard]] HWND hwnd() const { return hwnd_; }
  // The window font, null when there is none (then controls keep the system font).
  [[nodiscard]] HFONT font() const { return font_.get(); }
  // The window's DPI when it was made.
  [[nodiscard]] int dpi() const { return dpi_; }
  // False once the window has been destroyed.
  [[nodiscard]] bool alive() const { return alive_; }

  // v in 96-DPI units at the window's DPI.
  [[nodiscard]] int px(int v) const { return scaleDPI(v, dpi_); }
  // Shows the window and brings it to the front.
  void show();
  // Deletes the window font.
  void closeFont();
  // DestroyWindow; its WM_DESTROY ends the thread's message loop.
  void destroy();
  // Runs the thread's messages until WM_QUIT (after the window's WM_DESTROY)
  // or a failure of GetMessageW. In dialog mode the window gets keyboard
  // navigation first: Tab between controls, Esc as IDCANCEL, Enter as the
  // default button.
  void messageLoop(bool dialog);

  // A child control of class className (kStaticClass, kButtonClass, ...) with
  // the window font; position and size in 96-DPI units. Null when the control
  // cannot be made, or when text holds a NUL character.
  HWND addChild(const wchar_t* className, std::string_view text, DWORD style, int id, int x, int y,
                int width, int height);
  // A STATIC control with id 0; each "\n" in text starts a new line.
  HWND addText(std::string_view text, int x, int y, int width, int height, DWORD style);

 private:
  friend LRESULT CALLBACK windowProc(HWND, UINT, WPARAM, LPARAM);
  friend core::Result<std::unique_ptr<window>> newWindow(windowSpec spec);

  const windowSpec spec_;
  const HWND hwnd_;
  fontHandle font_;
  int dpi_ = kBaseDPI;
  bool alive_ = true;
};

// Registers kWindowClass for this process; registering it again succeeds.
// Other failures: "register window class: <system error>".
[[nodiscard]] core::Status registerClass();

// Makes a window on the calling thread: registers the class when needed,
// creates the window (centred when x and y are both 0), scales it to its DPI
// or applies spec.place, and gives it a font of spec.fontPx. Fails with
// "create window: <system error>", or when the title holds a NUL character.
[[nodiscard]] core::Result<std::unique_ptr<window>> newWindow(windowSpec spec);

// A "Segoe UI" font px pixels high (a character height), bold or normal
// weight; null when it cannot be made.
[[nodiscard]] fontHandle newFont(int px, bool bold);

// The window's DPI: GetDpiForWindow where Windows has it and answers, else 96.
[[nodiscard]] int dpiOf(HWND hwnd);

// Asks Windows to leave the window out of screen capture (exclude) or to show
// it again. Where Windows cannot exclude, the log gets a note, once per
// process, and the window stays in the picture. A null window does nothing.
void keepOutOfCapture(HWND hwnd, bool exclude);

// The window procedure of kWindowClass.
LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace ovrix::ui

#endif  // OVRIX_UI_TOOLKIT_WIN_H_
