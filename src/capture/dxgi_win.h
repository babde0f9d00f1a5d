// The desktop duplication capturer: one monitor read through DXGI output
// duplication on a Direct3D 11 device, the preferred capturer on Windows.
//
// Every graphics object lives on one capture thread of the capturer's own;
// Next hands it a request and waits for the picture. The thread keeps its own
// copy of the desktop, draws the pointer in from the shapes duplication
// reports (while the ShowPointerWhen operation says so), and waits at most
// 100 ms for a new desktop picture, returning the previous one (Changed false)
// when nothing new came. Changed is true only when a picture was composed: the
// desktop was updated with at least one dirty or move rectangle (or its first
// image), or the pointer changed while it is drawn, or it was switched on or
// off.
//
// Failures of the duplication are sticky: once a Next failed for the
// duplication, every later Next returns the same failure, and the caller opens
// a new capturer. The lost-desktop HRESULTs (E_ACCESSDENIED, device removed
// or reset, access lost, session disconnected) and a desktop surface of
// another size or format wrap ErrDesktopUnavailable.
//
// Time limits: a capture thread stuck in a graphics call cannot hold its
// caller for long. Start-up, each Next and Close wait at most the limits of
// DXGIOptions; a thread left behind keeps what it uses alive by itself and
// releases it when its call returns.
//
// Threads: Next from one thread at a time; Close from any thread, also while
// a Next waits (that Next then returns its picture or "dxgi: capturer
// closed"). The Frame's pixels stay valid until the next Next or Close.
#ifndef OVRIX_CAPTURE_DXGI_WIN_H_
#define OVRIX_CAPTURE_DXGI_WIN_H_

#include <d3d11.h>
#include <dxgi1_2.h>
#include <wrl/client.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "capture/capture.h"
#include "capture/monitors.h"
#include "core/cancel.h"
#include "core/error.h"

namespace ovrix::capture {

// The graphics objects of one duplicated output.
struct DuplicationObjects {
  Microsoft::WRL::ComPtr<ID3D11Device> Device;
  Microsoft::WRL::ComPtr<ID3D11DeviceContext> Context;  // the device's immediate context
  Microsoft::WRL::ComPtr<IDXGIOutputDuplication> Duplication;
};

struct DXGIOptions {
  // Makes the objects for the monitor, on the capture thread. Null for the
  // real thing (duplicateOutput).
  std::function<core::Result<DuplicationObjects>(const MonitorEntry&)> Duplicate;
  // How long Open waits for the capture thread's start-up, Next for a
  // picture once the thread has its request, and Close for the thread to end.
  core::Clock::duration StartLimit = std::chrono::seconds(5);
  core::Clock::duration AnswerLimit = std::chrono::seconds(3);
  core::Clock::duration CloseLimit = std::chrono::seconds(3);
};

// "<op>: HRESULT 0xXXXXXXXX", the code in eight upper-case hex digits.
[[nodiscard]] core::Error hresultError(std::string_view op, std::uint32_t code);

// hresultError, wrapped as "capture: desktop unavailable: <op>: HRESULT ..."
// when code is one of the lost-desktop HRESULTs.
[[nodiscard]] core::Error lostError(std::string_view op, std::uint32_t code);

// The real objects: the DXGI output whose monitor handle is the entry's, a
// device on that output's adapter, and its duplication. Fails with
// "dxgi: no output for this monitor", or the failed call's hresultError
// (lostError for DuplicateOutput).
[[nodiscard]] core::Result<DuplicationObjects> duplicateOutput(const MonitorEntry& entry);

// Opens a capturer of the monitor at index of the sorted monitor list. Fails
// with ErrMonitorGone for an index out of range, and otherwise as openDXGIOn.
[[nodiscard]] core::Result<std::unique_ptr<Capturer>> openDXGI(int index, DXGIOptions options = {});

// Opens a capturer of the monitor entry. Fails with the Duplicate failure,
// "dxgi: rotated output (N) not supported", "dxgi: surface format N is not
// BGRA", "dxgi: bad output size WxH", the hresultError of CreateTexture2D, or
// "dxgi: start-up did not finish" when StartLimit passes first. A failed open
// leaves the thread to release what it made. After Close, Next fails with
// "dxgi: capturer closed". The capturer also implements PointerSwitch.
[[nodiscard]] core::Result<std::unique_ptr<Capturer>> openDXGIOn(const MonitorEntry& entry,
                                                                 DXGIOptions options = {});

}  // namespace ovrix::capture

#endif  // OVRIX_CAPTURE_DXGI_WIN_H_
