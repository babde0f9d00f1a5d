/*
 * Encodes NV12 pictures to H.264 with Media Foundation transforms. The function that
 * mediaFoundationSetup returns starts COM and the platform, gathers hardware and software
 * candidates and lets pick choose; a candidate's make builds and configures an mfCodec. Its encode
 * wraps a picture in a sample and takes one of two paths: a synchronous transform is fed and
 * drained in place, an asynchronous one is driven by polling its events. Both collect through
 * outputOne, which passes the bytes to the assembler and appends the unit to ready. Makers and
 * codecs share one mfRuntime, so the platform stops only after the last of them is gone.
 */
#include "encode/mf_win.h"

#include <mfapi.h>
#include <mferror.h>
#include <objbase.h>
#include <oleauto.h>
#include <strmif.h>
#include <wrl/client.h>

// strmif.h declares ICodecAPI without its interface id for __uuidof.
__CRT_UUID_DECL(ICodecAPI, 0x901db4c7, 0x31ce, 0x41a2, 0x85, 0xdc, 0x8f, 0xa0, 0xbf, 0x41, 0xb8,
                0xda)

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/encoding.h"
#include "encode/assembler.h"
#include "encode/convert.h"
#include "encode/encoder.h"

namespace ovrix::encode {
namespace {

using Microsoft::WRL::ComPtr;

// The GUIDs of the settings and attributes, written out so that no import
// library has to provide them.
constexpr GUID kMfTransformAsync{
    0xF81A699A, 0x649A, 0x497D, {0x8C, 0x73, 0x29, 0xF8, 0xFE, 0xD6, 0xAD, 0x7A}};
// An asynchronous transform refuses work until its client sets this attribute to 1, which
// configure does before its other calls on the transform.
constexpr GUID kMfTransformAsyncUnlock{
    0xE5666D6B, 0x3422, 0x4EB6, {0xA4, 0x21, 0xDA, 0x7D, 0xB1, 0xF8, 0xE2, 0x07}};
constexpr GUID kFriendlyName{
    0x314FFBAE, 0x5B41, 0x4C95, {0x9C, 0x19, 0x4E, 0x7D, 0x58, 0x6F, 0xAC, 0xE3}};
constexpr GUID kCategoryVideoEncoder{
    0xF79EAC7D, 0xE545, 0x4387, {0xBD, 0xEE, 0xD6, 0x47, 0xD7, 0xBD, 0xE4, 0x2A}};
constexpr GUID kSoftwareEncoderClass{
    0x6CA50344, 0x051A, 0x4DED, {0x97, 0x79, 0xA4, 0x33, 0x05, 0x16, 0x5E, 0x35}};

// From here to kForceKeyFrame: encoder properties, set through ICodecAPI by codecSet.
constexpr GUID kLowLatencyMode{
    0x9C27891A, 0xED7A, 0x40E1, {0x88, 0xE8, 0xB2, 0x27, 0x27, 0xA0, 0x24, 0xEE}};
constexpr GUID kRateControlMode{
    0x1C0608E9, 0x370C, 0x4710, {0x8A, 0x58, 0xCB, 0x61, 0x81, 0xC4, 0x24, 0x23}};
constexpr GUID kMaxBitRate{
    0x9651EAE4, 0x39B9, 0x4EBF, {0x85, 0xEF, 0xD7, 0xF4, 0x44, 0xEC, 0x74, 0x65}};
constexpr GUID kMeanBitRate{
    0xF7222374, 0x2144, 0x4815, {0xB5, 0x50, 0xA3, 0x7F, 0x8E, 0x12, 0xEE, 0x52}};
constexpr GUID kBufferSize{
    0x0DB96574, 0xB6A4, 0x4C8B, {0x81, 0x06, 0x37, 0x73, 0xDE, 0x03, 0x10, 0xCD}};
constexpr GUID kGopSize{
    0x95F31B26, 0x95A4, 0x41AA, {0x93, 0x03, 0x24, 0x6A, 0x7F, 0xC6, 0xEE, 0xF1}};
constexpr GUID kBPictureCount{
    0x8D390AAC, 0xDC5C, 0x4200, {0xB5, 0x7F, 0x81, 0x4D, 0x04, 0xBA, 0xBA, 0xB2}};
constexpr GUID kQualityVsSpeed{
    0x98332DF8, 0x03CD, 0x476B, {0x89, 0xFA, 0x3F, 0x9E, 0x44, 0x2D, 0xEC, 0x9F}};
constexpr GUID kForceKeyFrame{
    0x398C1B98, 0x8353, 0x475A, {0x9E, 0xF2, 0x8F, 0x26, 0x5D, 0x26, 0x03, 0x45}};

// From here to kSequenceHeader: keys and values of the media types that videoType builds, and the
// header blob that readOutputInfo reads back.
constexpr GUID kMajorType{
    0x48EBA18E, 0xF8C9, 0x4687, {0xBF, 0x11, 0x0A, 0x74, 0xC9, 0xF9, 0x6A, 0x8F}};
constexpr GUID kSubtype{
    0xF7E34C9A, 0x42E8, 0x4714, {0xB7, 0x4B, 0xCB, 0x29, 0xD7, 0x2C, 0x35, 0xE5}};
constexpr GUID kVideo{0x73646976, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
constexpr GUID kH264{0x34363248, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
constexpr GUID kNV12{0x3231564E, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
constexpr GUID kFrameSize{
    0x1652C33D, 0xD6B2, 0x4012, {0xB8, 0x34, 0x72, 0x03, 0x08, 0x49, 0xA3, 0x7D}};
constexpr GUID kFrameRate{
    0xC459A2E8, 0x3D2C, 0x4E44, {0xB1, 0x32, 0xFE, 0xE5, 0x15, 0x6C, 0x7B, 0xB0}};
constexpr GUID kPixelAspectRatio{
    0xC6376A1E, 0x8D0A, 0x4027, {0xBE, 0x45, 0x6D, 0x9A, 0x0A, 0xD3, 0x9B, 0xB6}};
constexpr GUID kInterlaceMode{
    0xE2724BB8, 0xE676, 0x4806, {0xB4, 0xB2, 0xA8, 0xD6, 0xEF, 0xB4, 0x4C, 0xCD}};
constexpr GUID kAvgBitrate{
    0x20332624, 0xFB0D, 0x4D9E, {0xBD, 0x0D, 0xCB, 0xF6, 0x78, 0x6C, 0x10, 0x2E}};
constexpr GUID kMpeg2Profile{
    0xAD76A80B, 0x2D5C, 0x4E0B, {0xB3, 0x75, 0x64, 0xE5, 0x20, 0x13, 0x70, 0x36}};
constexpr GUID kDefaultStride{
    0x644B4E48, 0x1E02, 0x4516, {0xB0, 0xEB, 0xC0, 0x1C, 0xA9, 0xD4, 0x9A, 0xC6}};
constexpr GUID kSequenceHeader{
    0x3C036DE7, 0x3AD0, 0x4C9E, {0x92, 0x16, 0xEE, 0x6D, 0x6A, 0xC2, 0x1C, 0xB3}};

// The profiles setTypes offers, in this order, until the transform accepts one.
constexpr UINT32 kProfileBase = 66;
constexpr UINT32 kProfileConstrainedBase = 256;
constexpr UINT32 kProgressive = 2;
// The event types pumpEvents acts on; events of other types are taken off the queue and ignored
// unless their status is a failure.
constexpr UINT32 kEventError = 1;
constexpr UINT32 kEventNeedInput = 601;
constexpr UINT32 kEventHaveOutput = 602;

// How long an asynchronous transform may take to ask for the next picture.
constexpr std::chrono::seconds kInputWait{2};

// Takes over a reference the caller already owns. (The Attach of this
// toolchain's ComPtr adds a reference of its own, so it is not used.)
template <typename T>
ComPtr<T> adopt(T* owned) {
  // Storing the raw pointer through GetAddressOf skips AddRef, so the caller's reference moves
  // into out and is released once. The caller must not release it as well. Null gives an empty
  // pointer.
  ComPtr<T> out;
  *out.GetAddressOf() = owned;
  return out;
}

// The cast to unsigned makes a failure such as E_FAIL print as 0x80004005 instead of a negative
// number.
core::Error hrError(std::string_view call, HRESULT hr) {
  return core::Errorf("encode: {}: HRESULT 0x{:08X}", call, static_cast<std::uint32_t>(hr));
}

// Media Foundation keeps sizes and ratios as one 64-bit value, width or numerator in the upper
// half: 1280 x 720 becomes 0x00000500000002D0. High is widened before the shift, since shifting a
// 32-bit value by 32 is undefined.
std::uint64_t pair32(std::uint32_t high, std::uint32_t low) {
  return (std::uint64_t{high} << 32) | low;
}

std::string joinLines(const std::vector<core::Error>& errors) {
  std::string out;
  for (const core::Error& e : errors) {
    if (!out.empty()) out += '\n';
    out += e.Message();
  }
  return out;
}

// A function of a loaded library, as the type it has.
template <typename Function>
Function entryPoint(HMODULE module, const char* name) {
  // Through void(*)(): GetProcAddress's type says nothing of the function's.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// unique_ptr calls its deleter only for a non-null handle, so a failed load frees nothing.
struct moduleFree {
  void operator()(HMODULE module) const noexcept { (void)FreeLibrary(module); }
};
using moduleHandle = std::unique_ptr<std::remove_pointer_t<HMODULE>, moduleFree>;

// mfplat.dll from the system folder only (never the program's or the current
// folder), and its entry points.
core::Status loadPlatform(moduleHandle& module, mfPlatform& mf) {
  module.reset(LoadLibraryExW(L"mfplat.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
  if (!module) {
    return core::Fail(core::Errorf("encode: can't load mfplat.dll: error {}", GetLastError()));
  }
  HMODULE m = module.get();
  mf.startup = entryPoint<decltype(mf.startup)>(m, "MFStartup");
  mf.shutdown = entryPoint<decltype(mf.shutdown)>(m, "MFShutdown");
  mf.enumEx = entryPoint<decltype(mf.enumEx)>(m, "MFTEnumEx");
  mf.createSample = entryPoint<decltype(mf.createSample)>(m, "MFCreateSample");
  mf.createMemoryBuffer = entryPoint<decltype(mf.createMemoryBuffer)>(m, "MFCreateMemoryBuffer");
  mf.createMediaType = entryPoint<decltype(mf.createMediaType)>(m, "MFCreateMediaType");
  // A missing export leaves its pointer null. Testing all six here lets later code call through
  // the table without checks of its own.
  if (!mf.startup || !mf.shutdown || !mf.enumEx || !mf.createSample || !mf.createMemoryBuffer ||
      !mf.createMediaType) {
    return core::Fail(core::Error::New("encode: mfplat.dll lacks Media Foundation calls"));
  }
  return {};
}

// mfplat.dll, COM and Media Foundation, started on the worker and stopped
// there when the last holder lets go: the chosen codec, or setup itself.
class mfRuntime {
 public:
  // Each stage sets its flag right after it succeeds. When a later one fails, the early return
  // drops runtime, and the destructor undoes exactly the stages that were reached.
  static core::Result<std::shared_ptr<mfRuntime>> start(std::shared_ptr<const mfSystem> system) {
    auto runtime = std::make_shared<mfRuntime>(std::move(system));
    if (core::Status loaded = loadPlatform(runtime->module_, runtime->mf_); !loaded) {
      return core::Fail(loaded.error());
    }
    if (const HRESULT hr = runtime->system_->coInitialize(); FAILED(hr)) {
      return core::Fail(
          core::Errorf("CoInitializeEx: HRESULT 0x{:08X}", static_cast<std::uint32_t>(hr)));
    }
    // S_FALSE, for a thread where COM was already initialized, also counts as success here, and it
    // too must be balanced by one CoUninitialize.
    runtime->com_ = true;
    if (const HRESULT hr = runtime->system_->startup(runtime->mf_); FAILED(hr)) {
      return core::Fail(hrError("MFStartup", hr));
    }
    runtime->started_ = true;
    return runtime;
  }

  // Nothing loaded or started yet; use start.
  explicit mfRuntime(std::shared_ptr<const mfSystem> system) : system_(std::move(system)) {}
  // A copy would shut the platform down and uninitialize COM a second time.
  mfRuntime(const mfRuntime&) = delete;
  mfRuntime& operator=(const mfRuntime&) = delete;
  // The library is freed last, after every call into it.
  ~mfRuntime() {
    // Undoes start in reverse: Media Foundation stops while COM is still up.
    if (started_) system_->shutdown(mf_);
    if (com_) system_->coUninitialize();
  }

  [[nodiscard]] const mfSystem& system() const { return *system_; }
  [[nodiscard]] const mfPlatform& platform() const { return mf_; }

 private:
  // Shared because the destructor still calls through it, possibly after the setup function that
  // supplied it is gone.
  const std::shared_ptr<const mfSystem> system_;
  // The pointers in mf_ lead into this library and are valid only while it stays loaded.
  moduleHandle module_;
  mfPlatform mf_;
  bool com_ = false;
  bool started_ = false;
};

// A VARIANT for ICodecAPI::SetValue.
VARIANT uintValue(std::uint32_t value) {
  // The value sits in the VARIANT itself, with nothing allocated, so callers need no VariantClear.
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_UI4;
  v.ulVal = value;
  return v;
}

VARIANT trueValue() {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BOOL;
  // VARIANT_TRUE is -1, all bits set; a C++ true would store 1, which is a different VARIANT_BOOL.
  v.boolVal = VARIANT_TRUE;
  return v;
}

// A sample holding a copy of bytes (an empty buffer of capacity bytes when
// bytes is empty).
core::Result<ComPtr<IMFSample>> newSample(const mfPlatform& mf, std::span<const std::uint8_t> bytes,
                                          std::size_t capacity) {
  ComPtr<IMFMediaBuffer> buffer;
  // One size rule serves both callers: encode passes a picture with capacity 0, outputOne passes
  // no bytes with outputSize_.
  const auto size = static_cast<DWORD>(std::max(bytes.size(), capacity));
  if (const HRESULT hr = mf.createMemoryBuffer(size, &buffer); FAILED(hr)) {
    return core::Fail(hrError("MFCreateMemoryBuffer", hr));
  }
  // Skipped for an output sample, whose buffer keeps its initial length of 0 until the transform
  // fills it.
  if (!bytes.empty()) {
    BYTE* data = nullptr;
    if (const HRESULT hr = buffer->Lock(&data, nullptr, nullptr); FAILED(hr)) {
      return core::Fail(hrError("IMFMediaBuffer.Lock", hr));
    }
    std::memcpy(data, bytes.data(), bytes.size());
    (void)buffer->Unlock();
    // Lock and memcpy do not change the buffer's length, which starts at 0. Without this call the
    // transform would see an empty picture.
    if (const HRESULT hr = buffer->SetCurrentLength(static_cast<DWORD>(bytes.size())); FAILED(hr)) {
      return core::Fail(hrError("SetCurrentLength", hr));
    }
  }
  ComPtr<IMFSample> sample;
  if (const HRESULT hr = mf.createSample(&sample); FAILED(hr)) {
    return core::Fail(hrError("MFCreateSample", hr));
  }
  // The sample takes its own reference, so the buffer outlives the local pointer.
  if (const HRESULT hr = sample->AddBuffer(buffer.Get()); FAILED(hr)) {
    return core::Fail(hrError("AddBuffer", hr));
  }
  return sample;
}

// The bytes a sample holds.
core::Result<core::Bytes> sampleBytes(IMFSample& sample) {
  // A sample may hold several buffers; the conversion joins them so that one Lock reaches all the
  // bytes.
  ComPtr<IMFMediaBuffer> buffer;
  if (const HRESULT hr = sample.ConvertToContiguousBuffer(&buffer); FAILED(hr)) {
    return core::Fail(hrError("ConvertToContiguousBuffer", hr));
  }
  BYTE* data = nullptr;
  DWORD length = 0;
  if (const HRESULT hr = buffer->Lock(&data, nullptr, &length); FAILED(hr)) {
    return core::Fail(hrError("IMFMediaBuffer.Lock", hr));
  }
  // The copy has to be made before Unlock, because data is valid only while the buffer is locked.
  core::Bytes out(data, data + length);
  (void)buffer->Unlock();
  return out;
}

// One H.264 encoder transform behind the codec interface. Made, used and
// destroyed on the worker.
class mfCodec final : public codec {
 public:
  mfCodec(std::shared_ptr<mfRuntime> runtime, const encoderSettings& settings, bool hardware)
      : runtime_(std::move(runtime)),
        settings_(settings),
        hardware_(hardware),
        nv12Size_(NV12Size(settings.width, settings.height)),
        start_(core::Clock::now()) {}
  mfCodec(const mfCodec&) = delete;
  mfCodec& operator=(const mfCodec&) = delete;
  // This also runs when configure failed partway or was never called, so teardown has to cope with
  // members that are still empty.
  ~mfCodec() override { teardown(); }

  // The activation object the transform comes from, shut down at teardown.
  void keepActivation(ComPtr<IMFActivate> activate) { activate_ = std::move(activate); }

  // Takes the transform, sets it up and starts streaming.
  [[nodiscard]] core::Status configure(ComPtr<IMFTransform> mft);

  // codec interface.
  core::Status setBitrate(int kbps) override {
    // Zero and negative rates stop here, before the cast to unsigned would turn a negative one
    // into a huge rate.
    if (kbps <= 0) return core::Fail(core::Errorf("encode: bit rate of {} kbps", kbps));
    const auto bits = static_cast<std::uint32_t>(kbps) * 1000;
    if (const core::Status set = codecSet(kMeanBitRate, uintValue(bits)); !set) return set;
    // The buffer follows the rate on hardware, at a quarter of a second of data: 2500 kbps is
    // 2,500,000 bits, 312,500 bytes a second, so 78,125. The software encoder keeps the buffer
    // size from applyCodecSettings.
    if (hardware_) return codecSet(kBufferSize, uintValue(bits / 8 * 250 / 1000));
    return {};
  }

  // The request applies to a picture submitted afterwards, so it has to precede the encode call it
  // is meant for.
  core::Status forceKeyframe() override { return codecSet(kForceKeyFrame, uintValue(1)); }

  core::Status encode(std::span<const std::uint8_t> picture, core::Clock::duration outputWait,
                      std::vector<core::Bytes>& ready) override;

  std::optional<std::uint8_t> profile() const override { return assembler_.profile(); }

 private:
  // Needs api_, which configure fills in before its first use. The VARIANT comes by value because
  // SetValue wants a pointer to a modifiable one.
  core::Status codecSet(const GUID& property, VARIANT value) {
    if (const HRESULT hr = api_->SetValue(&property, &value); FAILED(hr)) {
      return core::Fail(hrError("ICodecAPI.SetValue", hr));
    }
    return {};
  }
  void applyCodecSettings();
  core::Status setTypes();
  core::Result<ComPtr<IMFMediaType>> videoType(bool output, UINT32 profile);
  core::Status readOutputInfo();
  core::Status renegotiateOutput();
  // One output of the transform: false when it needs more input.
  core::Result<bool> outputOne(std::vector<core::Bytes>& ready);
  core::Status encodeSync(IMFSample& sample, std::vector<core::Bytes>& ready);
  core::Status drainSync(std::vector<core::Bytes>& ready);
  core::Status submit(IMFSample& sample, core::Clock::duration outputWait,
                      std::vector<core::Bytes>& ready);
  core::Status pumpEvents(std::vector<core::Bytes>& ready);
  template <typename Condition>
  core::Status pollUntil(core::Clock::duration limit, Condition done,
                         std::vector<core::Bytes>& ready);
  void teardown();

  // Declared first, so released last: COM and Media Foundation outlive every
  // object below.
  const std::shared_ptr<mfRuntime> runtime_;
  const encoderSettings settings_;
  const bool hardware_;
  // The exact byte count encode demands of a picture, and the least room readOutputInfo gives an
  // output buffer.
  const std::size_t nv12Size_;
  // Stays null for the software encoder, which is created directly.
  ComPtr<IMFActivate> activate_;
  ComPtr<IMFTransform> mft_;
  ComPtr<ICodecAPI> api_;
  ComPtr<IMFMediaEventGenerator> events_;  // asynchronous transforms only
  // True only once both start messages were accepted; teardown sends the end messages only then.
  bool streaming_ = false;
  // Whether the transform allocates its output samples. If not, outputOne supplies one of
  // outputSize_ bytes for each call.
  bool selfSamples_ = false;
  std::size_t outputSize_ = 0;
  assembler assembler_;
  const core::Clock::time_point start_;
  // Time of the previous picture since start_; zero means there has been none.
  core::Clock::duration lastTime_{0};
  // The event dialogue of an asynchronous transform.
  int needInput_ = 0;
  // Pictures submitted whose output is still awaited. Submit may set it to 0 while the transform
  // still holds some, so it is a waiting target and no exact count.
  int inFlight_ = 0;
  // Units collected from events so far. Submit compares it before and after a wait to see whether
  // anything came out.
  int pictures_ = 0;
  // Calls that got output but still ended with pictures in flight, counted since the last call
  // that ended with none.
  int lateCalls_ = 0;
};

// The order matters: unlock an asynchronous transform, set the codec properties, agree on the
// types, then read the output details that depend on them, and only then start streaming. The
// first failure ends setup, except that refused codec properties are passed over.
core::Status mfCodec::configure(ComPtr<IMFTransform> mft) {
  mft_ = std::move(mft);
  {
    // A transform without attributes, or without the asynchronous flag, is treated as synchronous:
    // events_ stays null and encode takes the encodeSync path.
    ComPtr<IMFAttributes> attributes;
    UINT32 async = 0;
    if (SUCCEEDED(mft_->GetAttributes(&attributes)) && attributes &&
        SUCCEEDED(attributes->GetUINT32(kMfTransformAsync, &async)) && async != 0) {
      if (const HRESULT hr = attributes->SetUINT32(kMfTransformAsyncUnlock, 1); FAILED(hr)) {
        return core::Fail(hrError("SetUINT32", hr));
      }
      if (const HRESULT hr = mft_.As(&events_); FAILED(hr)) {
        return core::Fail(hrError("QueryInterface", hr));
      }
    }
  }
  // A transform without ICodecAPI is refused, because bit rate changes and keyframe requests have
  // no other way in.
  if (const HRESULT hr = mft_.As(&api_); FAILED(hr)) {
    return core::Fail(hrError("QueryInterface", hr));
  }
  applyCodecSettings();
  if (core::Status typed = setTypes(); !typed) return typed;
  if (core::Status info = readOutputInfo(); !info) return info;
  // Should either message fail, streaming_ stays false and teardown skips the end messages.
  for (const MFT_MESSAGE_TYPE message :
       {MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, MFT_MESSAGE_NOTIFY_START_OF_STREAM}) {
    if (const HRESULT hr = mft_->ProcessMessage(message, 0); FAILED(hr)) {
      return core::Fail(hrError("ProcessMessage", hr));
    }
  }
  streaming_ = true;
  return {};
}

// Every refusal is ignored, since encoders differ in the properties they support; the types set
// afterwards decide whether the transform is usable. At 2500 kbps and 30 pictures a second the
// mean rate is 2,500,000 bits, the hardware buffer size 78,125 and the keyframe distance 300
// pictures, ten seconds of video. B pictures are set to 0, as they would make output wait for
// later pictures.
void mfCodec::applyCodecSettings() {
  const auto bits = static_cast<std::uint32_t>(settings_.kbps) * 1000;
  // Offers the setting as a boolean first and as the 32-bit number 1 if that is refused, so an
  // encoder accepting either type gets it.
  if (!codecSet(kLowLatencyMode, trueValue())) (void)codecSet(kLowLatencyMode, uintValue(1));
  (void)codecSet(kRateControlMode, uintValue(hardware_ ? 1 : 0));
  // The peak rate never goes below 2500 kbps: a mean of 1000 kbps gets a peak of 2500, a mean of
  // 4000 gets 4000.
  if (hardware_) {
    (void)codecSet(kMaxBitRate,
                   uintValue(static_cast<std::uint32_t>(std::max(settings_.kbps, 2500)) * 1000));
  }
  (void)codecSet(kMeanBitRate, uintValue(bits));
  (void)codecSet(kBufferSize, uintValue(hardware_ ? bits / 8 * 250 / 1000 : 2'500'000));
  (void)codecSet(kGopSize, uintValue(static_cast<std::uint32_t>(settings_.fps) * 10));
  (void)codecSet(kBPictureCount, uintValue(0));
  (void)codecSet(kQualityVsSpeed, uintValue(0));
}

// Builds the H.264 output type or the NV12 input type from the settings; profile is used for
// output only. The setters below record failures instead of returning, so one error can list all
// the attributes that were refused.
core::Result<ComPtr<IMFMediaType>> mfCodec::videoType(bool output, UINT32 profile) {
  ComPtr<IMFMediaType> type;
  if (const HRESULT hr = runtime_->platform().createMediaType(&type); FAILED(hr)) {
    return core::Fail(hrError("MFCreateMediaType", hr));
  }
  const auto w = static_cast<std::uint32_t>(settings_.width);
  const auto h = static_cast<std::uint32_t>(settings_.height);
  std::vector<core::Error> failed;
  const auto guid = [&](const GUID& key, const GUID& value) {
    if (const HRESULT hr = type->SetGUID(key, value); FAILED(hr)) {
      failed.push_back(hrError("SetGUID", hr));
    }
  };
  const auto u32 = [&](const GUID& key, UINT32 value) {
    if (const HRESULT hr = type->SetUINT32(key, value); FAILED(hr)) {
      failed.push_back(hrError("SetUINT32", hr));
    }
  };
  const auto u64 = [&](const GUID& key, UINT64 value) {
    if (const HRESULT hr = type->SetUINT64(key, value); FAILED(hr)) {
      failed.push_back(hrError("SetUINT64", hr));
    }
  };
  guid(kMajorType, kVideo);
  guid(kSubtype, output ? kH264 : kNV12);
  u64(kFrameSize, pair32(w, h));
  // The rate is a fraction, so 30 pictures a second is stored as 30 over 1.
  u64(kFrameRate, pair32(static_cast<std::uint32_t>(settings_.fps), 1));
  u64(kPixelAspectRatio, pair32(1, 1));
  u32(kInterlaceMode, kProgressive);
  if (output) {
    u32(kAvgBitrate, static_cast<std::uint32_t>(settings_.kbps) * 1000);
    u32(kMpeg2Profile, profile);
  } else {
    // Tells the transform that rows follow one another without padding: in NV12 a luma row and an
    // interleaved chroma row both take w bytes.
    u32(kDefaultStride, w);
  }
  if (!failed.empty()) return core::Fail(core::Error::Wrapping(joinLines(failed), failed));
  return type;
}

// The output type goes first because an encoder transform needs it before it can accept an input
// type.
core::Status mfCodec::setTypes() {
  // Holds only the latest refusal; when both profiles fail, the error reports the second one's
  // reason.
  core::Error refusal = core::Error::New("");
  bool set = false;
  for (const UINT32 profile : {kProfileBase, kProfileConstrainedBase}) {
    core::Result<ComPtr<IMFMediaType>> type = videoType(true, profile);
    if (!type) {
      refusal = type.error();
      continue;
    }
    if (const HRESULT hr = mft_->SetOutputType(0, type->Get(), 0); FAILED(hr)) {
      refusal = hrError("SetOutputType", hr);
      continue;
    }
    set = true;
    break;
  }
  if (!set) return core::Fail(core::Errorf("refuses baseline profile: {}", refusal));
  core::Result<ComPtr<IMFMediaType>> input = videoType(false, 0);
  if (!input) return core::Fail(input.error());
  if (const HRESULT hr = mft_->SetInputType(0, input->Get(), 0); FAILED(hr)) {
    return core::Fail(hrError("SetInputType", hr));
  }
  return {};
}

// Runs after the types are set and again after each format change, since all it reads depends on
// the current output type.
core::Status mfCodec::readOutputInfo() {
  MFT_OUTPUT_STREAM_INFO info{};
  if (const HRESULT hr = mft_->GetOutputStreamInfo(0, &info); FAILED(hr)) {
    return core::Fail(hrError("GetOutputStreamInfo", hr));
  }
  selfSamples_ = (info.dwFlags & MFT_OUTPUT_STREAM_PROVIDES_SAMPLES) != 0;
  // A transform may report a small size or 0. An uncompressed picture is the lower bound:
  // 1,382,400 bytes for NV12 at 1280 x 720.
  outputSize_ = std::max<std::size_t>(info.cbSize, nv12Size_);
  ComPtr<IMFMediaType> current;
  if (const HRESULT hr = mft_->GetOutputCurrentType(0, &current); FAILED(hr)) {
    return core::Fail(hrError("GetOutputCurrentType", hr));
  }
  // A missing or unreadable header is no failure; the assembler is then given an empty one.
  core::Bytes header;
  UINT32 size = 0;
  if (SUCCEEDED(current->GetBlobSize(kSequenceHeader, &size)) && size > 0) {
    header.resize(size);
    if (FAILED(current->GetBlob(kSequenceHeader, header.data(), size, &size))) header.clear();
    // GetBlob writes the true length into size, so a shorter blob loses its zero padding here.
    // After a failed read header is already empty and stays so.
    header.resize(std::min<std::size_t>(header.size(), size));
  }
  return assembler_.setSequenceHeader(header);
}

// Accepts the first output type the transform now offers, then reads the details again, because
// the buffer size, the source of the samples and the header may all have changed.
core::Status mfCodec::renegotiateOutput() {
  ComPtr<IMFMediaType> type;
  if (const HRESULT hr = mft_->GetOutputAvailableType(0, 0, &type); FAILED(hr)) {
    return core::Fail(hrError("GetOutputAvailableType", hr));
  }
  if (const HRESULT hr = mft_->SetOutputType(0, type.Get(), 0); FAILED(hr)) {
    return core::Fail(hrError("SetOutputType", hr));
  }
  return readOutputInfo();
}

// True means the call may be repeated, not that ready grew: a format change, a missing sample and
// an empty unit also give true. False comes only from the transform asking for more input.
core::Result<bool> mfCodec::outputOne(std::vector<core::Bytes>& ready) {
  ComPtr<IMFSample> own;
  if (!selfSamples_) {
    core::Result<ComPtr<IMFSample>> made = newSample(runtime_->platform(), {}, outputSize_);
    if (!made) return core::Fail(made.error());
    own = std::move(*made);
  }
  // pSample is null when the transform provides its own samples, and the transform then fills it
  // in.
  MFT_OUTPUT_DATA_BUFFER out{};
  out.dwStreamID = 0;
  out.pSample = own.Get();
  DWORD status = 0;
  const HRESULT hr = mft_->ProcessOutput(0, 1, &out, &status);
  // The caller owns any event collection ProcessOutput returns, so it is released before the first
  // return below.
  if (out.pEvents != nullptr) out.pEvents->Release();
  // A transform that provides samples hands over a reference to its own.
  ComPtr<IMFSample> got = own;
  // Taken over before hr is examined, so the sample is released on the failure paths too.
  if (selfSamples_ && out.pSample != nullptr) got = adopt(out.pSample);

  // No picture comes with this result. Once the new type is set, the output is still waiting, and
  // drainSync fetches it with its next call.
  if (hr == MF_E_TRANSFORM_STREAM_CHANGE) {
    if (core::Status renegotiated = renegotiateOutput(); !renegotiated) {
      return core::Fail(renegotiated.error());
    }
    return true;
  }
  if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) return false;
  if (FAILED(hr)) return core::Fail(hrError("ProcessOutput", hr));
  if (!got) return true;
  core::Result<core::Bytes> bytes = sampleBytes(*got.Get());
  if (!bytes) return core::Fail(bytes.error());
  core::Result<core::Bytes> unit = assembler_.accessUnit(*bytes);
  if (!unit) return core::Fail(unit.error());
  // An empty unit is left out of ready, so pumpEvents does not count it as a finished picture.
  if (!unit->empty()) {
    ready.push_back(std::move(*unit));
    return true;
  }
  return true;
}

// Ends only when the transform wants more input or a call fails, leaving no finished output
// behind.
core::Status mfCodec::drainSync(std::vector<core::Bytes>& ready) {
  for (;;) {
    core::Result<bool> more = outputOne(ready);
    if (!more) return core::Fail(more.error());
    if (!*more) return {};
  }
}

core::Status mfCodec::encodeSync(IMFSample& sample, std::vector<core::Bytes>& ready) {
  HRESULT hr = mft_->ProcessInput(0, &sample, 0);
  // The transform takes nothing new while output is pending. Draining makes room, and the same
  // sample is offered once more; a second refusal is an error.
  if (hr == MF_E_NOTACCEPTING) {
    if (core::Status drained = drainSync(ready); !drained) return drained;
    hr = mft_->ProcessInput(0, &sample, 0);
  }
  if (FAILED(hr)) return core::Fail(hrError("ProcessInput", hr));
  // Collects what this picture produced within the same call, so a transform without delay answers
  // at once.
  return drainSync(ready);
}

// Handles all the events queued at this moment and returns without waiting for more; the waiting
// is done in pollUntil.
core::Status mfCodec::pumpEvents(std::vector<core::Bytes>& ready) {
  for (;;) {
    ComPtr<IMFMediaEvent> event;
    const HRESULT hr = events_->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event);
    if (hr == MF_E_NO_EVENTS_AVAILABLE) return {};
    if (FAILED(hr)) return core::Fail(hrError("GetEvent", hr));
    MediaEventType type = 0;
    if (const HRESULT got = event->GetType(&type); FAILED(got)) {
      return core::Fail(hrError("IMFMediaEvent.GetType", got));
    }
    HRESULT status = S_OK;
    if (const HRESULT got = event->GetStatus(&status); FAILED(got)) {
      return core::Fail(hrError("IMFMediaEvent.GetStatus", got));
    }
    // An event can be delivered successfully and still carry a failure of the transform itself, so
    // its own status is checked apart from the calls that read it.
    if (FAILED(status)) {
      return core::Fail(core::Errorf("encode: encoder event {}: HRESULT 0x{:08X}", type,
                                     static_cast<std::uint32_t>(status)));
    }
    if (type == kEventError)
      return core::Fail(core::Error::New("encode: encoder reported an error"));
    if (type == kEventNeedInput) {
      // Each of these events permits one ProcessInput call. They are counted, since several may
      // arrive before the next picture.
      ++needInput_;
    } else if (type == kEventHaveOutput) {
      const std::size_t before = ready.size();
      core::Result<bool> collected = outputOne(ready);
      if (!collected) return core::Fail(collected.error());
      // Only a unit added to ready counts as a picture; a format change also succeeds but leaves
      // the number in flight as it was.
      if (ready.size() > before) {
        ++pictures_;
        // The floor of 0 is needed because submit may have reset the counter while pictures were
        // still inside the transform.
        inFlight_ = std::max(0, inFlight_ - 1);
      }
    }
  }
}

// Running out of time is reported as success, just like a met condition, so callers must test the
// condition again afterwards. Only a failure in pumpEvents is returned as an error.
template <typename Condition>
core::Status mfCodec::pollUntil(core::Clock::duration limit, Condition done,
                                std::vector<core::Bytes>& ready) {
  const core::Clock::time_point deadline = core::Clock::now() + limit;
  for (;;) {
    if (core::Status pumped = pumpEvents(ready); !pumped) return pumped;
    // Events are handled before the clock is read, so even a limit of zero collects what is
    // already queued.
    if (done() || core::Clock::now() > deadline) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Waits for permission to send, sends the picture, then waits up to outputWait for the pictures in
// flight to come out. Running out of time in the second wait is no error: the late output is
// collected by a following call.
core::Status mfCodec::submit(IMFSample& sample, core::Clock::duration outputWait,
                             std::vector<core::Bytes>& ready) {
  if (core::Status polled = pollUntil(
          kInputWait, [this] { return needInput_ > 0; }, ready);
      !polled) {
    return polled;
  }
  // Reached without permission only when kInputWait ran out.
  if (needInput_ == 0) {
    return core::Fail(core::Error::New("encode: encoder stopped accepting frames"));
  }
  if (const HRESULT hr = mft_->ProcessInput(0, &sample, 0); FAILED(hr)) {
    return core::Fail(hrError("ProcessInput", hr));
  }
  // The permission is used up only after ProcessInput accepted the sample; a refused sample leaves
  // both counters unchanged.
  --needInput_;
  ++inFlight_;
  const int before = pictures_;
  if (core::Status polled = pollUntil(
          outputWait, [this] { return inFlight_ == 0; }, ready);
      !polled) {
    return polled;
  }
  // Take a transform that holds one picture back. Call 1 gets nothing and leaves lateCalls_ at 0.
  // Calls 2, 3 and 4 each get one output with one picture still in flight, raising it to 1, 2 and
  // 3, each after waiting the full time. The third late call clears inFlight_, so from call 5 the
  // first output ends the wait.
  if (inFlight_ == 0) {
    lateCalls_ = 0;
  } else if (pictures_ != before && ++lateCalls_ > 2) {
    // The transform keeps pictures back by a fixed delay: from now on wait
    // only for the next output, not for every picture in flight.
    inFlight_ = 0;
    lateCalls_ = 0;
  }
  return {};
}

core::Status mfCodec::encode(std::span<const std::uint8_t> picture,
                             core::Clock::duration outputWait, std::vector<core::Bytes>& ready) {
  // Checked before anything is sent, because the transform derives the plane positions from the
  // agreed frame size and stride.
  if (picture.size() != nv12Size_) {
    return core::Fail(core::Errorf("encode: {} bytes for a {}x{} picture of {} bytes",
                                   picture.size(), settings_.width, settings_.height, nv12Size_));
  }
  const core::Clock::duration t = core::Clock::now() - start_;
  // The nominal length, about 33 ms at 30 pictures a second, serves for the first picture and
  // whenever the clock shows no advance.
  core::Clock::duration duration = core::Clock::duration(std::chrono::seconds(1)) / settings_.fps;
  // Otherwise the gap since the previous picture is used, so durations follow the real arrival
  // rate: pictures 50 ms apart are marked as 50 ms long.
  if (lastTime_.count() != 0 && t - lastTime_ > core::Clock::duration::zero()) {
    duration = t - lastTime_;
  }
  lastTime_ = t;
  using hundredNs = std::chrono::duration<LONGLONG, std::ratio<1, 10'000'000>>;

  core::Result<ComPtr<IMFSample>> sample = newSample(runtime_->platform(), picture, 0);
  if (!sample) return core::Fail(sample.error());
  // Media Foundation counts sample times and durations in units of 100 ns, so 50 ms is stored as
  // 500,000.
  if (const HRESULT hr = (*sample)->SetSampleTime(std::chrono::duration_cast<hundredNs>(t).count());
      FAILED(hr)) {
    return core::Fail(hrError("SetSampleTime", hr));
  }
  if (const HRESULT hr =
          (*sample)->SetSampleDuration(std::chrono::duration_cast<hundredNs>(duration).count());
      FAILED(hr)) {
    return core::Fail(hrError("SetSampleDuration", hr));
  }
  // The presence of events_, decided in configure, selects the path. The outputWait limit applies
  // to the asynchronous one only.
  if (events_) return submit(*sample->Get(), outputWait, ready);
  return encodeSync(*sample->Get(), ready);
}

// The end messages go out while the transform is still held, and the flush comes last to discard
// what remains inside. Pointers and counters are then cleared, so a second run would find nothing
// left to do.
void mfCodec::teardown() {
  if (streaming_ && mft_) {
    for (const MFT_MESSAGE_TYPE message :
         {MFT_MESSAGE_NOTIFY_END_OF_STREAM, MFT_MESSAGE_NOTIFY_END_STREAMING,
          MFT_MESSAGE_COMMAND_FLUSH}) {
      (void)mft_->ProcessMessage(message, 0);
    }
  }
  streaming_ = false;
  api_.Reset();
  events_.Reset();
  // A transform made by an activation object is shut down through that object, so activate_ must
  // still be held here.
  if (activate_) (void)activate_->ShutdownObject();
  mft_.Reset();
  activate_.Reset();
  assembler_ = assembler{};
  needInput_ = inFlight_ = pictures_ = lateCalls_ = 0;
  lastTime_ = {};
}

// Both makers call this first, so a wrong layout fails before any transform is created.
core::Status checkLayout(const encoderSettings& settings) {
  if (settings.layout != ChromaLayout::kInterleaved) {
    return core::Fail(core::Error::New("encode: Media Foundation takes NV12 pictures only"));
  }
  return {};
}

// Makes the codec of one hardware encoder. Members are released in reverse
// order: the activation object before COM and Media Foundation.
struct hardwareMake {
  std::shared_ptr<mfRuntime> runtime;
  ComPtr<IMFActivate> activate;

  core::Result<std::unique_ptr<codec>> operator()(const encoderSettings& settings) const {
    if (core::Status fits = checkLayout(settings); !fits) return core::Fail(fits.error());
    auto made = std::make_unique<mfCodec>(runtime, settings, true);
    // Handed over before activation, so that if a later step fails, the destructor of made still
    // shuts the activation object down.
    made->keepActivation(activate);
    ComPtr<IMFTransform> mft;
    if (const HRESULT hr = activate->ActivateObject(__uuidof(IMFTransform), &mft); FAILED(hr)) {
      return core::Fail(hrError("ActivateObject", hr));
    }
    if (core::Status configured = made->configure(std::move(mft)); !configured) {
      return core::Fail(configured.error());
    }
    return made;
  }
};

// Counterpart of hardwareMake for the encoder created by its class id; there is no activation
// object, so teardown has none to shut down.
struct softwareMake {
  std::shared_ptr<mfRuntime> runtime;

  core::Result<std::unique_ptr<codec>> operator()(const encoderSettings& settings) const {
    if (core::Status fits = checkLayout(settings); !fits) return core::Fail(fits.error());
    auto made = std::make_unique<mfCodec>(runtime, settings, false);
    ComPtr<IMFTransform> mft;
    if (const HRESULT hr = runtime->system().createSoftware(&mft); FAILED(hr)) {
      return core::Fail(hrError("CoCreateInstance(CMSH264EncoderMFT)", hr));
    }
    if (core::Status configured = made->configure(std::move(mft)); !configured) {
      return core::Fail(configured.error());
    }
    return made;
  }
};

// The friendly name of a hardware encoder; the position in the list when it
// has none.
std::string friendlyName(IMFActivate& activate, UINT32 index) {
  WCHAR* wide = nullptr;
  UINT32 length = 0;
  // The fallback counts from 1: the encoder at index 0 becomes "hardware encoder 1".
  if (FAILED(activate.GetAllocatedString(kFriendlyName, &wide, &length)) || wide == nullptr) {
    return "hardware encoder " + std::to_string(index + 1);
  }
  std::string name;
  // The first conversion only measures, the second writes. Since length leaves out the terminating
  // null, the measured size does too and matches the string exactly.
  const int bytes =
      WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  if (bytes > 0) {
    name.resize(static_cast<std::size_t>(bytes));
    (void)WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), name.data(), bytes,
                              nullptr, nullptr);
  }
  // GetAllocatedString leaves the string to the caller, who has to free it with the COM allocator
  // once it is converted.
  CoTaskMemFree(wide);
  if (name.empty()) return "hardware encoder " + std::to_string(index + 1);
  return name;
}

// The hardware encoders as candidates, in the system's order.
core::Result<std::vector<candidate>> hardwareCandidates(const std::shared_ptr<mfRuntime>& runtime) {
  IMFActivate** found = nullptr;
  UINT32 count = 0;
  if (const HRESULT hr = runtime->system().enumHardware(runtime->platform(), &found, &count);
      FAILED(hr)) {
    return core::Fail(hrError("MFTEnumEx", hr));
  }
  std::vector<ComPtr<IMFActivate>> objects;
  // The caller owns both the array and a reference to each object in it. The references move into
  // objects before the array itself is freed.
  if (found != nullptr) {
    for (UINT32 i = 0; i < count; ++i) {
      objects.push_back(adopt(found[i]));
    }
    CoTaskMemFree(found);
  }
  std::vector<candidate> out;
  for (UINT32 i = 0; i < objects.size(); ++i) {
    // Null entries are skipped here and not dropped earlier, so the numbers in fallback names
    // match the system's list.
    if (!objects[i]) continue;
    std::string name = friendlyName(*objects[i].Get(), i);
    // The maker keeps its own reference to the runtime, so the platform stays up for as long as
    // this candidate exists.
    out.push_back(candidate{
        .step = name,
        .name = name + " (hardware)",
        .make = hardwareMake{runtime, objects[i]},
        .layout = ChromaLayout::kInterleaved,
    });
  }
  return out;
}

}  // namespace

// The real system calls, used unless the caller of mediaFoundationSetup supplies its own table.
// COM is started multithreaded, so the thread needs no message loop.
mfSystem systemMf() {
  return mfSystem{
      .coInitialize = [] { return CoInitializeEx(nullptr, COINIT_MULTITHREADED); },
      .coUninitialize = [] { CoUninitialize(); },
      .startup = [](const mfPlatform& mf) { return mf.startup(MF_VERSION, MFSTARTUP_FULL); },
      .shutdown = [](const mfPlatform& mf) { (void)mf.shutdown(); },
      .enumHardware =
          [](const mfPlatform& mf, IMFActivate*** found, UINT32* count) {
            // Limits the search to encoders that produce H.264; the null input type leaves their
            // input formats open.
            MFT_REGISTER_TYPE_INFO output{kVideo, kH264};
            return mf.enumEx(kCategoryVideoEncoder,
                             MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_SORTANDFILTER, nullptr, &output,
                             found, count);
          },
      .createSoftware =
          [](IMFTransform** made) {
            return CoCreateInstance(kSoftwareEncoderClass, nullptr, CLSCTX_INPROC_SERVER,
                                    __uuidof(IMFTransform), reinterpret_cast<void**>(made));
          },
  };
}

setupFunc mediaFoundationSetup(int sources, std::vector<candidate> after) {
  return mediaFoundationSetup(sources, std::move(after), systemMf());
}

// Nothing is loaded or started here; all of it happens when the returned function runs. A failure
// of Media Foundation is noted in failures rather than returned, so the candidates in after still
// get their chance.
setupFunc mediaFoundationSetup(int sources, std::vector<candidate> after, mfSystem system) {
  // The returned function and each runtime share this table, so it remains until the last of them
  // is gone.
  auto shared = std::make_shared<const mfSystem>(std::move(system));
  return [sources, after = std::move(after), shared](
             const setupHooks& hooks, const encoderSettings& settings) -> core::Result<chosen> {
    std::vector<std::string> failures;
    std::vector<candidate> candidates;
    {
      // Ends with the block. From then on only makers hold the runtime, so if no Media Foundation
      // candidate was made, COM and the platform stop before pick tries the rest.
      std::shared_ptr<mfRuntime> runtime;
      const std::string startup(kMfStartupStep);
      if (hooks.skip(startup)) {
        failures.push_back(startup + " hung earlier");
      } else {
        // A refusal to begin means the supervisor has given up on this worker, so setup ends at
        // once instead of trying further candidates.
        if (!hooks.begin(startup)) return core::Fail(ErrSetupAbandoned);
        core::Result<std::shared_ptr<mfRuntime>> started = mfRuntime::start(shared);
        if (started) {
          runtime = std::move(*started);
        } else {
          failures.push_back(started.error().Message());
        }
      }
      // Sources is a set of bits, so hardware and software can be asked for separately or
      // together. A failed listing is noted and does not rule out the software encoder.
      if (runtime && (sources & kMfHardware) != 0) {
        const std::string list(kMfHardwareListStep);
        if (hooks.skip(list)) {
          failures.push_back(list + ": hung earlier");
        } else {
          if (!hooks.begin(list)) return core::Fail(ErrSetupAbandoned);
          core::Result<std::vector<candidate>> hardware = hardwareCandidates(runtime);
          if (hardware) {
            candidates = std::move(*hardware);
          } else {
            failures.push_back(hardware.error().Message());
          }
        }
      }
      if (runtime && (sources & kMfSoftware) != 0) {
        candidates.push_back(candidate{
            .step = std::string(kMfSoftwareName),
            .name = std::string(kMfSoftwareName),
            .make = softwareMake{runtime},
            .layout = ChromaLayout::kInterleaved,
        });
      }
    }
    // The order of preference is hardware, then software, then after. The entries are copied,
    // since the function may be called again and needs its list intact.
    candidates.insert(candidates.end(), after.begin(), after.end());
    core::Result<chosen> picked = pick(candidates, hooks, settings, std::move(failures));
    // Releases the activation objects not chosen, then COM and Media
    // Foundation unless the chosen codec holds them.
    candidates.clear();
    return picked;
  };
}

}  // namespace ovrix::encode
