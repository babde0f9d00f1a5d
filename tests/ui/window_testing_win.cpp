/*
 * Helpers that let a test look at a window from outside: bounded message round trips, texts and
 * child handles, captured log lines and a picture of the screen. Send is the base for talking to a
 * window on another thread, and SaveScreenshot uses it to wait for painting before it copies
 * pixels and writes them as a BMP file.
 */
#include "window_testing_win.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <utility>

#include "core/winapi_win.h"

namespace ovrix::ui::testing {
namespace {

// A DC from GetDC must be released and one from CreateCompatibleDC deleted, hence two deleters.
struct dcRelease {
  void operator()(HDC dc) const { ReleaseDC(nullptr, dc); }
};
struct dcDelete {
  void operator()(HDC dc) const { DeleteDC(dc); }
};
struct objectDelete {
  void operator()(HGDIOBJ object) const { DeleteObject(object); }
};

// Appends the value's bytes in memory order, which is little-endian on Windows as BMP requires.
// Naming T fixes the field's width.
template <typename T>
void put(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

}  // namespace

LRESULT Send(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  DWORD_PTR result = 0;
  // On a timeout the failure is recorded and the test goes on with result, which starts at 0.
  EXPECT_NE(SendMessageTimeoutW(hwnd, message, wParam, lParam, SMTO_NORMAL, kLimitMs, &result), 0)
      << "message " << message << " not handled in time";
  return static_cast<LRESULT>(result);
}

std::string TextOf(HWND hwnd) {
  // Longer texts are cut to 511 characters plus the terminator.
  wchar_t text[512] = {};
  GetWindowTextW(hwnd, text, 512);
  return core::NarrowString(text);
}

std::vector<HWND> ChildrenOf(HWND parent) {
  std::vector<HWND> handles;
  // The call returns after the last child, so passing a pointer to the local vector is fine.
  // Returning TRUE keeps it going.
  EnumChildWindows(
      parent,
      [](HWND child, LPARAM list) -> BOOL {
        reinterpret_cast<std::vector<HWND>*>(list)->push_back(child);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&handles));
  return handles;
}

void LineSink::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> LineSink::Lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

CapturedLog::CapturedLog()
    : sink_(std::make_shared<LineSink>()), previous_(core::SetLogSink(sink_)) {}

// Nested captures must end in reverse order, or an older sink is put back too late.
CapturedLog::~CapturedLog() {
  core::SetLogSink(previous_);
}

core::Result<std::string> SaveScreenshot(HWND hwnd, const std::string& name) {
  // Painted now, and the window's thread done with it.
  RedrawWindow(hwnd, nullptr, nullptr,
               RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW);
  Send(hwnd, WM_NULL);
  RECT rect{};
  if (GetWindowRect(hwnd, &rect) == 0) return core::Fail(core::LastError());
  const int width = rect.right - rect.left;
  const int height = rect.bottom - rect.top;

  const std::unique_ptr<std::remove_pointer_t<HDC>, dcRelease> screen(GetDC(nullptr));
  const std::unique_ptr<std::remove_pointer_t<HDC>, dcDelete> memory(
      CreateCompatibleDC(screen.get()));
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = height;  // bottom-up, as a BMP file keeps it
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  const std::unique_ptr<std::remove_pointer_t<HGDIOBJ>, objectDelete> bitmap(
      CreateDIBSection(screen.get(), &info, DIB_RGB_COLORS, &bits, nullptr, 0));
  if (!screen || !memory || !bitmap || bits == nullptr) {
    return core::Fail(core::Error::New("no device context or bitmap for the picture"));
  }
  const HGDIOBJ old = SelectObject(memory.get(), bitmap.get());
  const BOOL copied =
      BitBlt(memory.get(), 0, 0, width, height, screen.get(), rect.left, rect.top, SRCCOPY);
  // A bitmap can't be deleted while selected into a DC, and bitmap is destroyed before memory.
  SelectObject(memory.get(), old);
  if (copied == 0) return core::Fail(core::LastError());
  // GDI may batch drawing, so the copy is completed before bits is read directly.
  GdiFlush();

  // Four bytes per pixel keep each row a multiple of four, so no padding is needed: 460 by 340
  // gives 625600 bytes, and 625654 with the headers.
  const auto size = static_cast<std::uint32_t>(width) * static_cast<std::uint32_t>(height) * 4;
  std::string file;
  put<std::uint16_t>(file, 0x4D42);  // "BM"
  put<std::uint32_t>(file, 14 + sizeof info.bmiHeader + size);
  put<std::uint32_t>(file, 0);
  put<std::uint32_t>(file, 14 + sizeof info.bmiHeader);
  put(file, info.bmiHeader);
  file.append(static_cast<const char*>(bits), size);

  const char* env = std::getenv("OVRIX_ARTEFACTS");
  const std::string folder = env != nullptr && *env != '\0' ? env : "artefacts";
  // The result is ignored because the folder may already exist; a missing one shows up when the
  // write fails.
  CreateDirectoryA(folder.c_str(), nullptr);
  const std::string path = folder + "/" + name + ".bmp";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(file.data(), static_cast<std::streamsize>(file.size()));
  // Stream errors stick, so this one check also covers a failed open or write.
  if (!out.flush()) return core::Fail(core::Errorf("write {}", path));
  return path;
}

}  // namespace ovrix::ui::testing
