// A second X client for tests: it draws on the screen and rearranges the
// monitors of a test server, as another program on the desktop would. Every
// call has reached the server when it returns (the connection is synced), so a
// capturer's next look sees its effect.
//
// An X error on this connection ends the process with Xlib's message, which is
// what a test wants from a broken fixture. Not thread-safe.
#ifndef OVRIX_TESTS_CAPTURE_TESTING_PAINTER_H_
#define OVRIX_TESTS_CAPTURE_TESTING_PAINTER_H_

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"

namespace ovrix::capture::testing {

class Painter {
 public:
  [[nodiscard]] static core::Result<std::unique_ptr<Painter>> Connect(const std::string& display);

  struct Impl;
  explicit Painter(std::unique_ptr<Impl> impl);
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;
  ~Painter();

  // Fills a rectangle of the root window with a colour 0xRRGGBB.
  void Fill(int x, int y, int width, int height, std::uint32_t rgb);
  // Maps a new top-level window whose background is rgb; it stays until the
  // painter goes.
  void ShowWindow(int x, int y, int width, int height, std::uint32_t rgb);

  // Defines (or redefines) the XRandR monitor called name. take_output makes
  // it claim the screen's output, which hides the monitor the server makes
  // for that output by itself.
  void SetMonitor(const std::string& name, int x, int y, int width, int height, bool primary,
                  bool take_output);
  void DeleteMonitor(const std::string& name);

  // Gives the root window a crosshair pointer, so that every test knows what
  // the pointer looks like.
  void UseCrosshairPointer();
  void MovePointer(int x, int y);
  // Moves the pointer as a mouse would (XTest), not by warping it.
  void MoveMouse(int x, int y);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ovrix::capture::testing

#endif  // OVRIX_TESTS_CAPTURE_TESTING_PAINTER_H_
