// Test only: COM doubles of a Media Foundation H.264 encoder transform (sync
// or async, with ICodecAPI and an event queue), of its activation object, and
// of the system calls of encoder setup.
//
// The doubles are owned by the test, not by their reference counts: Release
// only counts down, so a test can check that every reference handed out came
// back (refs() == 0) before the double goes. Their output is H.264-shaped: a
// keyframe (SPS with the scripted profile, PPS, IDR slice) first and on
// request, non-IDR slices otherwise.
#ifndef OVRIX_TESTS_ENCODE_MF_DOUBLES_WIN_H_
#define OVRIX_TESTS_ENCODE_MF_DOUBLES_WIN_H_

#include <mfidl.h>
#include <mftransform.h>
#include <strmif.h>
#include <windows.h>
#include <wrl/client.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/signal.h"
#include "encode/mf_win.h"

namespace ovrix::encode {

// How long a hanging double waits for release at most, so that a broken test
// ends instead of hanging.
inline constexpr std::chrono::seconds kComHangBound{30};

// Codec settings the tests read back.
inline constexpr GUID kTestRateControlMode{
    0x1C0608E9, 0x370C, 0x4710, {0x8A, 0x58, 0xCB, 0x61, 0x81, 0xC4, 0x24, 0x23}};
inline constexpr GUID kTestMaxBitRate{
    0x9651EAE4, 0x39B9, 0x4EBF, {0x85, 0xEF, 0xD7, 0xF4, 0x44, 0xEC, 0x74, 0x65}};
inline constexpr GUID kTestMeanBitRate{
    0xF7222374, 0x2144, 0x4815, {0xB5, 0x50, 0xA3, 0x7F, 0x8E, 0x12, 0xEE, 0x52}};
inline constexpr GUID kTestBufferSize{
    0x0DB96574, 0xB6A4, 0x4C8B, {0x81, 0x06, 0x37, 0x73, 0xDE, 0x03, 0x10, 0xCD}};
inline constexpr GUID kTestGopSize{
    0x95F31B26, 0x95A4, 0x41AA, {0x93, 0x03, 0x24, 0x6A, 0x7F, 0xC6, 0xEE, 0xF1}};

// COM interfaces have no virtual destructor: the doubles are never deleted
// through one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

struct transformScript {
  bool async = false;
  bool providesSamples = false;
  std::uint8_t profileIdc = 66;
  std::set<UINT32> refusedProfiles;  // SetOutputType refuses these profiles
  bool buffers = false;              // takes pictures, never gives output
  // This call answers E_FAIL: "SetInputType", "ProcessMessage",
  // "ProcessInput", "ProcessOutput" or "ForceKeyFrame".
  std::string failAt;
  // Parameter sets only out of band: the first ProcessOutput with a picture
  // answers a stream change, and the output type then offered carries the SPS
  // and PPS as its sequence header; pictures hold slices only.
  bool streamChange = false;
  // Asynchronous: each picture taken brings an error event instead of output.
  bool reportsError = false;
};

class fakeTransform final : public IMFTransform, public ICodecAPI, public IMFMediaEventGenerator {
 public:
  explicit fakeTransform(transformScript script);
  fakeTransform(const fakeTransform&) = delete;
  fakeTransform& operator=(const fakeTransform&) = delete;
  ~fakeTransform();

  // References handed out and not released.
  [[nodiscard]] long refs() const { return refs_.load(); }
  // The last value set for a codec property, if any.
  [[nodiscard]] std::optional<std::uint64_t> value(const GUID& property) const;
  // Pictures taken (ProcessInput) and keyframes forced.
  [[nodiscard]] int inputs() const;
  [[nodiscard]] int forced() const;
  // The duration of every sample taken, in 100 ns units.
  [[nodiscard]] std::vector<LONGLONG> durations() const;

  // IUnknown (one count for all interfaces).
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs_); }
  ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--refs_); }

  // IMFTransform.
  HRESULT STDMETHODCALLTYPE GetStreamLimits(DWORD*, DWORD*, DWORD*, DWORD*) override;
  HRESULT STDMETHODCALLTYPE GetStreamCount(DWORD*, DWORD*) override;
  HRESULT STDMETHODCALLTYPE GetStreamIDs(DWORD, DWORD*, DWORD, DWORD*) override;
  HRESULT STDMETHODCALLTYPE GetInputStreamInfo(DWORD, MFT_INPUT_STREAM_INFO*) override;
  HRESULT STDMETHODCALLTYPE GetOutputStreamInfo(DWORD, MFT_OUTPUT_STREAM_INFO* info) override;
  HRESULT STDMETHODCALLTYPE GetAttributes(IMFAttributes** attributes) override;
  HRESULT STDMETHODCALLTYPE GetInputStreamAttributes(DWORD, IMFAttributes**) override;
  HRESULT STDMETHODCALLTYPE GetOutputStreamAttributes(DWORD, IMFAttributes**) override;
  HRESULT STDMETHODCALLTYPE DeleteInputStream(DWORD) override;
  HRESULT STDMETHODCALLTYPE AddInputStreams(DWORD, DWORD*) override;
  HRESULT STDMETHODCALLTYPE GetInputAvailableType(DWORD, DWORD, IMFMediaType**) override;
  HRESULT STDMETHODCALLTYPE GetOutputAvailableType(DWORD, DWORD, IMFMediaType** type) override;
  HRESULT STDMETHODCALLTYPE SetInputType(DWORD, IMFMediaType* type, DWORD) override;
  HRESULT STDMETHODCALLTYPE SetOutputType(DWORD, IMFMediaType* type, DWORD) override;
  HRESULT STDMETHODCALLTYPE GetInputCurrentType(DWORD, IMFMediaType**) override;
  HRESULT STDMETHODCALLTYPE GetOutputCurrentType(DWORD, IMFMediaType** type) override;
  HRESULT STDMETHODCALLTYPE GetInputStatus(DWORD, DWORD*) override;
  HRESULT STDMETHODCALLTYPE GetOutputStatus(DWORD*) override;
  HRESULT STDMETHODCALLTYPE SetOutputBounds(LONGLONG, LONGLONG) override;
  HRESULT STDMETHODCALLTYPE ProcessEvent(DWORD, IMFMediaEvent*) override;
  HRESULT STDMETHODCALLTYPE ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR) override;
  HRESULT STDMETHODCALLTYPE ProcessInput(DWORD, IMFSample* sample, DWORD) override;
  HRESULT STDMETHODCALLTYPE ProcessOutput(DWORD, DWORD count, MFT_OUTPUT_DATA_BUFFER* out,
                                          DWORD* status) override;

  // ICodecAPI.
  HRESULT STDMETHODCALLTYPE IsSupported(const GUID*) override;
  HRESULT STDMETHODCALLTYPE IsModifiable(const GUID*) override;
  HRESULT STDMETHODCALLTYPE GetParameterRange(const GUID*, VARIANT*, VARIANT*, VARIANT*) override;
  HRESULT STDMETHODCALLTYPE GetParameterValues(const GUID*, VARIANT**, ULONG*) override;
  HRESULT STDMETHODCALLTYPE GetDefaultValue(const GUID*, VARIANT*) override;
  HRESULT STDMETHODCALLTYPE GetValue(const GUID*, VARIANT*) override;
  HRESULT STDMETHODCALLTYPE SetValue(const GUID* property, VARIANT* value) override;
  HRESULT STDMETHODCALLTYPE RegisterForEvent(const GUID*, LONG_PTR) override;
  HRESULT STDMETHODCALLTYPE UnregisterForEvent(const GUID*) override;
  HRESULT STDMETHODCALLTYPE SetAllDefaults() override;
  HRESULT STDMETHODCALLTYPE SetValueWithNotify(const GUID*, VARIANT*, GUID**, ULONG*) override;
  HRESULT STDMETHODCALLTYPE SetAllDefaultsWithNotify(GUID**, ULONG*) override;
  HRESULT STDMETHODCALLTYPE GetAllSettings(IStream*) override;
  HRESULT STDMETHODCALLTYPE SetAllSettings(IStream*) override;
  HRESULT STDMETHODCALLTYPE SetAllSettingsWithNotify(IStream*, GUID**, ULONG*) override;

  // IMFMediaEventGenerator (asynchronous scripts only).
  HRESULT STDMETHODCALLTYPE GetEvent(DWORD flags, IMFMediaEvent** event) override;
  HRESULT STDMETHODCALLTYPE BeginGetEvent(IMFAsyncCallback*, IUnknown*) override;
  HRESULT STDMETHODCALLTYPE EndGetEvent(IMFAsyncResult*, IMFMediaEvent**) override;
  HRESULT STDMETHODCALLTYPE QueueEvent(MediaEventType, REFGUID, HRESULT,
                                       const PROPVARIANT*) override;

 private:
  // The bytes of the next output picture.
  std::vector<std::uint8_t> nextPicture();

  const transformScript script_;
  std::atomic<long> refs_{0};
  // mu_ guards everything below.
  mutable std::mutex mu_;
  std::vector<std::pair<GUID, std::uint64_t>> values_;
  std::deque<MediaEventType> events_;
  std::vector<LONGLONG> durations_;
  int pending_ = 0;  // pictures taken, output not yet given
  int inputs_ = 0;
  int outputs_ = 0;
  int forced_ = 0;
  bool forceNext_ = false;
  bool changeSignalled_ = false;
  bool changed_ = false;  // the output type with the sequence header is set
};

struct activateScript {
  std::wstring name;
  bool fails = false;  // ActivateObject answers E_FAIL
  bool hangs = false;  // ActivateObject waits for release first
};

class fakeActivate final : public IMFActivate {
 public:
  // transform is not owned; it must outlive the activation's use.
  fakeActivate(activateScript script, fakeTransform* transform);
  fakeActivate(const fakeActivate&) = delete;
  fakeActivate& operator=(const fakeActivate&) = delete;
  ~fakeActivate() = default;

  [[nodiscard]] long refs() const { return refs_.load(); }
  [[nodiscard]] int activations() const { return activations_.load(); }
  [[nodiscard]] int shutdowns() const { return shutdowns_.load(); }
  core::Signal release;  // lets a hanging ActivateObject go on

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs_); }
  ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--refs_); }

  // IMFActivate.
  HRESULT STDMETHODCALLTYPE ActivateObject(REFIID riid, void** out) override;
  HRESULT STDMETHODCALLTYPE ShutdownObject() override;
  HRESULT STDMETHODCALLTYPE DetachObject() override;

  // IMFAttributes: only the friendly name is readable.
  HRESULT STDMETHODCALLTYPE GetItem(REFGUID, PROPVARIANT*) override;
  HRESULT STDMETHODCALLTYPE GetItemType(REFGUID, MF_ATTRIBUTE_TYPE*) override;
  HRESULT STDMETHODCALLTYPE CompareItem(REFGUID, REFPROPVARIANT, WINBOOL*) override;
  HRESULT STDMETHODCALLTYPE Compare(IMFAttributes*, MF_ATTRIBUTES_MATCH_TYPE, WINBOOL*) override;
  HRESULT STDMETHODCALLTYPE GetUINT32(REFGUID, UINT32*) override;
  HRESULT STDMETHODCALLTYPE GetUINT64(REFGUID, UINT64*) override;
  HRESULT STDMETHODCALLTYPE GetDouble(REFGUID, double*) override;
  HRESULT STDMETHODCALLTYPE GetGUID(REFGUID, GUID*) override;
  HRESULT STDMETHODCALLTYPE GetStringLength(REFGUID, UINT32*) override;
  HRESULT STDMETHODCALLTYPE GetString(REFGUID, LPWSTR, UINT32, UINT32*) override;
  HRESULT STDMETHODCALLTYPE GetAllocatedString(REFGUID key, LPWSTR* value, UINT32* length) override;
  HRESULT STDMETHODCALLTYPE GetBlobSize(REFGUID, UINT32*) override;
  HRESULT STDMETHODCALLTYPE GetBlob(REFGUID, UINT8*, UINT32, UINT32*) override;
  HRESULT STDMETHODCALLTYPE GetAllocatedBlob(REFGUID, UINT8**, UINT32*) override;
  HRESULT STDMETHODCALLTYPE GetUnknown(REFGUID, REFIID, LPVOID*) override;
  HRESULT STDMETHODCALLTYPE SetItem(REFGUID, REFPROPVARIANT) override;
  HRESULT STDMETHODCALLTYPE DeleteItem(REFGUID) override;
  HRESULT STDMETHODCALLTYPE DeleteAllItems() override;
  HRESULT STDMETHODCALLTYPE SetUINT32(REFGUID, UINT32) override;
  HRESULT STDMETHODCALLTYPE SetUINT64(REFGUID, UINT64) override;
  HRESULT STDMETHODCALLTYPE SetDouble(REFGUID, double) override;
  HRESULT STDMETHODCALLTYPE SetGUID(REFGUID, REFGUID) override;
  HRESULT STDMETHODCALLTYPE SetString(REFGUID, LPCWSTR) override;
  HRESULT STDMETHODCALLTYPE SetBlob(REFGUID, const UINT8*, UINT32) override;
  HRESULT STDMETHODCALLTYPE SetUnknown(REFGUID, IUnknown*) override;
  HRESULT STDMETHODCALLTYPE LockStore() override;
  HRESULT STDMETHODCALLTYPE UnlockStore() override;
  HRESULT STDMETHODCALLTYPE GetCount(UINT32*) override;
  HRESULT STDMETHODCALLTYPE GetItemByIndex(UINT32, GUID*, PROPVARIANT*) override;
  HRESULT STDMETHODCALLTYPE CopyAllItems(IMFAttributes*) override;

 private:
  const activateScript script_;
  fakeTransform* const transform_;
  std::atomic<long> refs_{0};
  std::atomic<int> activations_{0};
  std::atomic<int> shutdowns_{0};
};

#pragma GCC diagnostic pop

// What the system calls of a test did and answer; safe from any thread.
struct fakeMfState {
  HRESULT coInitializeAnswer = S_OK;   // a failure skips the real call
  HRESULT startupAnswer = S_OK;        // likewise
  std::vector<IMFActivate*> hardware;  // enumerated in this order
  IMFTransform* software = nullptr;    // none: the class is not registered
  std::atomic<int> coInits{0}, coUninits{0}, startups{0}, shutdowns{0}, enumerations{0};
};

// System calls over state: COM and Media Foundation start for real (unless
// told to fail), the encoders come from state.
[[nodiscard]] mfSystem fakeMfSystem(std::shared_ptr<fakeMfState> state);

}  // namespace ovrix::encode

#endif  // OVRIX_TESTS_ENCODE_MF_DOUBLES_WIN_H_
