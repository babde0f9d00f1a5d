// The Media Foundation H.264 encoders of the Windows layer and the setup that
// chooses among them.
//
// Setup runs on the encoder's worker, in the order the steps are named here:
// "Media Foundation startup" (COM in the multithreaded apartment, then
// MFStartup), "hardware encoder list" (MFTEnumEx), each hardware encoder by its
// friendly name, "Microsoft H.264 Encoder (software)", then the candidates
// passed in. When COM or Media Foundation cannot start, the transforms are
// left out but the candidates passed in are still tried, since they may need
// neither. A transform's codec takes NV12 pictures (ChromaLayout::kInterleaved)
// and drives synchronous transforms through ProcessInput/ProcessOutput and
// asynchronous ones through their event queue.
//
// COM and Media Foundation stay started for as long as a transform's codec
// lives: the codec holds them and stops them, on the worker, when it is
// destroyed. When no transform is chosen they are stopped at the end of setup.
#ifndef OVRIX_ENCODE_MF_WIN_H_
#define OVRIX_ENCODE_MF_WIN_H_

#include <mfapi.h>
#include <mfidl.h>
#include <mftransform.h>
#include <windows.h>

#include <functional>
#include <string_view>
#include <vector>

#include "encode/pick.h"
#include "encode/worker_encoder.h"

namespace ovrix::encode {

// The encoder sources setup may use (a set of bits).
inline constexpr int kMfHardware = 1;
inline constexpr int kMfSoftware = 2;

// Step and display names.
inline constexpr std::string_view kMfStartupStep = "Media Foundation startup";
inline constexpr std::string_view kMfHardwareListStep = "hardware encoder list";
inline constexpr std::string_view kMfSoftwareName = "Microsoft H.264 Encoder (software)";

// The entry points of mfplat.dll the encoders use. Media Foundation is loaded
// from the system folder when it starts, not linked, so that the agent also
// runs where it is missing (Windows N editions) and uses its other encoders.
struct mfPlatform {
  HRESULT(WINAPI* startup)(ULONG version, DWORD flags) = nullptr;
  HRESULT(WINAPI* shutdown)() = nullptr;
  HRESULT(WINAPI* enumEx)
  (GUID category, UINT32 flags, const MFT_REGISTER_TYPE_INFO* input,
   const MFT_REGISTER_TYPE_INFO* output, IMFActivate*** found, UINT32* count) = nullptr;
  HRESULT(WINAPI* createSample)(IMFSample** sample) = nullptr;
  HRESULT(WINAPI* createMemoryBuffer)(DWORD capacity, IMFMediaBuffer** buffer) = nullptr;
  HRESULT(WINAPI* createMediaType)(IMFMediaType** type) = nullptr;
};

// The system calls setup makes on the worker, after mfplat.dll is loaded;
// tests replace them.
struct mfSystem {
  // CoInitializeEx(nullptr, COINIT_MULTITHREADED) and its undoing.
  std::function<HRESULT()> coInitialize;
  std::function<void()> coUninitialize;
  // MFStartup(MF_VERSION, MFSTARTUP_FULL) and MFShutdown.
  std::function<HRESULT(const mfPlatform& mf)> startup;
  std::function<void(const mfPlatform& mf)> shutdown;
  // MFTEnumEx over the hardware H.264 encoders; the array is the caller's to
  // free with CoTaskMemFree, each object to release.
  std::function<HRESULT(const mfPlatform& mf, IMFActivate*** found, UINT32* count)> enumHardware;
  // The software encoder transform (CoCreateInstance of CLSID_CMSH264EncoderMFT).
  std::function<HRESULT(IMFTransform** made)> createSoftware;
};

// The calls of the system itself.
[[nodiscard]] mfSystem systemMf();

// The setup: the transforms of sources (kMfHardware, kMfSoftware) in order,
// then after. A failure lists every candidate's failure, one a line, wrapping
// ErrNoUsableEncoder.
[[nodiscard]] setupFunc mediaFoundationSetup(int sources, std::vector<candidate> after);
[[nodiscard]] setupFunc mediaFoundationSetup(int sources, std::vector<candidate> after,
                                             mfSystem system);

}  // namespace ovrix::encode

#endif  // OVRIX_ENCODE_MF_WIN_H_
