/*
 * Plays a Media Foundation encoder from a script, without encoding anything. ProcessInput counts a
 * picture as pending and, for an asynchronous script, queues events; ProcessOutput turns one
 * pending picture into bytes from nextPicture, in the caller's sample or a new one. SetValue logs
 * codec settings and arms the next forced keyframe, and the begin-streaming message restarts the
 * picture sequence. fakeActivate hands out a fakeTransform, and fakeMfSystem hands out activations
 * and the software transform from shared state, adding a reference for each pointer given away.
 */
#include "mf_doubles_win.h"

#include <mfapi.h>
#include <mferror.h>
#include <objbase.h>

// strmif.h declares ICodecAPI without its interface id for __uuidof.
__CRT_UUID_DECL(ICodecAPI, 0x901db4c7, 0x31ce, 0x41a2, 0x85, 0xdc, 0x8f, 0xa0, 0xbf, 0x41, 0xb8,
                0xda)

#include <cstring>
#include <utility>

namespace ovrix::encode {
namespace {

constexpr GUID kForceKeyFrame{
    0x398C1B98, 0x8353, 0x475A, {0x9E, 0xF2, 0x8F, 0x26, 0x5D, 0x26, 0x03, 0x45}};
constexpr GUID kMpeg2Profile{
    0xAD76A80B, 0x2D5C, 0x4E0B, {0xB3, 0x75, 0x64, 0xE5, 0x20, 0x13, 0x70, 0x36}};
constexpr GUID kAsync{0xF81A699A, 0x649A, 0x497D, {0x8C, 0x73, 0x29, 0xF8, 0xFE, 0xD6, 0xAD, 0x7A}};
constexpr GUID kFriendlyName{
    0x314FFBAE, 0x5B41, 0x4C95, {0x9C, 0x19, 0x4E, 0x7D, 0x58, 0x6F, 0xAC, 0xE3}};
constexpr GUID kSequenceHeader{
    0x3C036DE7, 0x3AD0, 0x4C9E, {0x92, 0x16, 0xEE, 0x6D, 0x6A, 0xC2, 0x1C, 0xB3}};
// The values of MEError, METransformNeedInput and METransformHaveOutput, which is how an
// asynchronous transform tells its user what to do next.
constexpr MediaEventType kError = 1;
constexpr MediaEventType kNeedInput = 601;
constexpr MediaEventType kHaveOutput = 602;

// Writes bytes into the first buffer of sample.
HRESULT fill(IMFSample& sample, const std::vector<std::uint8_t>& bytes) {
  Microsoft::WRL::ComPtr<IMFMediaBuffer> buffer;
  if (const HRESULT hr = sample.GetBufferByIndex(0, &buffer); FAILED(hr)) return hr;
  BYTE* data = nullptr;
  DWORD capacity = 0;
  if (const HRESULT hr = buffer->Lock(&data, &capacity, nullptr); FAILED(hr)) return hr;
  // Checked under the lock, as Lock is what reports the capacity; this way out has to unlock as
  // well.
  if (capacity < bytes.size()) {
    (void)buffer->Unlock();
    return E_FAIL;
  }
  std::memcpy(data, bytes.data(), bytes.size());
  (void)buffer->Unlock();
  // Writing through the pointer does not change the buffer's current length, so without this a
  // reader would not see the new bytes.
  return buffer->SetCurrentLength(static_cast<DWORD>(bytes.size()));
}

}  // namespace

fakeTransform::fakeTransform(transformScript script) : script_(std::move(script)) {}
fakeTransform::~fakeTransform() = default;

std::optional<std::uint64_t> fakeTransform::value(const GUID& property) const {
  std::lock_guard lock(mu_);
  // values_ keeps every set in order, so the search runs from the newest: after 800 and then 1200
  // for one property, it returns 1200.
  for (auto it = values_.rbegin(); it != values_.rend(); ++it) {
    if (IsEqualGUID(it->first, property)) return it->second;
  }
  return std::nullopt;
}

int fakeTransform::inputs() const {
  std::lock_guard lock(mu_);
  return inputs_;
}

std::vector<LONGLONG> fakeTransform::durations() const {
  std::lock_guard lock(mu_);
  return durations_;
}

int fakeTransform::forced() const {
  std::lock_guard lock(mu_);
  return forced_;
}

HRESULT fakeTransform::QueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // The class inherits IUnknown three times, so a direct cast would be ambiguous. Going through
  // IMFTransform also gives the same IUnknown pointer on every query, which COM uses as the
  // object's identity.
  if (IsEqualIID(riid, __uuidof(IUnknown)) || IsEqualIID(riid, __uuidof(IMFTransform))) {
    *out = static_cast<IMFTransform*>(this);
  } else if (IsEqualIID(riid, __uuidof(ICodecAPI))) {
    *out = static_cast<ICodecAPI*>(this);
  } else if (IsEqualIID(riid, __uuidof(IMFMediaEventGenerator)) && script_.async) {
    *out = static_cast<IMFMediaEventGenerator*>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

// ProcessOutput calls this with mu_ held. The number in the last byte is cut to eight bits, so
// picture 257 ends in 1 again.
std::vector<std::uint8_t> fakeTransform::nextPicture() {
  const auto n = static_cast<std::uint8_t>(++outputs_);
  // The slice goes out alone here, because GetOutputCurrentType delivers the parameter sets.
  // Clearing forceNext_ on the first picture as well means that a request made before it yields
  // one keyframe, not two.
  if ((outputs_ == 1 || forceNext_) && script_.streamChange) {
    forceNext_ = false;
    return {0, 0, 0, 1, 0x65, 0x88, 0x84, n};
  }
  if (outputs_ == 1 || forceNext_) {
    forceNext_ = false;
    // SPS of 9 bytes, PPS of 8 and IDR slice of 8, 25 in all. The first two match the header in
    // GetOutputCurrentType and should change together with it.
    return {0,    0,    0,    1,    0x67, script_.profileIdc,
            0xC0, 0x1E, 0xDA, 0,    0,    0,
            1,    0x68, 0xCE, 0x3C, 0x80, 0,
            0,    0,    1,    0x65, 0x88, 0x84,
            n};
  }
  return {0, 0, 0, 1, 0x41, 0x9A, n};
}

HRESULT fakeTransform::GetOutputStreamInfo(DWORD, MFT_OUTPUT_STREAM_INFO* info) {
  *info = {};
  // Without the flag the caller must bring its own sample to ProcessOutput; with it, ProcessOutput
  // makes one.
  info->dwFlags = script_.providesSamples ? MFT_OUTPUT_STREAM_PROVIDES_SAMPLES : 0;
  return S_OK;
}

HRESULT fakeTransform::GetAttributes(IMFAttributes** attributes) {
  // A synchronous script has no attributes to offer, so callers must take this failure as a plain
  // synchronous transform.
  if (!script_.async) return E_NOTIMPL;
  Microsoft::WRL::ComPtr<IMFAttributes> store;
  if (const HRESULT hr = MFCreateAttributes(&store, 2); FAILED(hr)) return hr;
  if (const HRESULT hr = store->SetUINT32(kAsync, 1); FAILED(hr)) return hr;
  *attributes = store.Detach();
  return S_OK;
}

HRESULT fakeTransform::GetOutputAvailableType(DWORD, DWORD index, IMFMediaType** type) {
  // One empty type is on offer at index 0; this answer ends the caller's enumeration.
  if (index > 0) return MF_E_NO_MORE_TYPES;
  return MFCreateMediaType(type);
}

HRESULT fakeTransform::GetOutputCurrentType(DWORD, IMFMediaType** type) {
  if (const HRESULT hr = MFCreateMediaType(type); FAILED(hr)) return hr;
  std::lock_guard lock(mu_);
  // Before the change is accepted, the type comes back empty, without a sequence header.
  if (!changed_) return S_OK;
  const std::uint8_t header[] = {
      0, 0, 0, 1, 0x67, script_.profileIdc, 0xC0, 0x1E, 0xDA, 0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};
  return (*type)->SetBlob(kSequenceHeader, header, sizeof header);
}

HRESULT fakeTransform::SetInputType(DWORD, IMFMediaType*, DWORD) {
  return script_.failAt == "SetInputType" ? E_FAIL : S_OK;
}

HRESULT fakeTransform::SetOutputType(DWORD, IMFMediaType* type, DWORD) {
  UINT32 profile = 0;
  // A type without a profile attribute cannot be refused. With 100 in refusedProfiles, a type of
  // profile 100 is turned down before any state changes, so the caller can try another.
  if (type != nullptr && SUCCEEDED(type->GetUINT32(kMpeg2Profile, &profile)) &&
      script_.refusedProfiles.contains(profile)) {
    return MF_E_INVALIDMEDIATYPE;
  }
  std::lock_guard lock(mu_);
  // The type set during setup comes before the signal and does not count; only one set after
  // ProcessOutput has answered a stream change does.
  if (changeSignalled_) changed_ = true;
  return S_OK;
}

HRESULT fakeTransform::ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR) {
  if (script_.failAt == "ProcessMessage") return E_FAIL;
  std::lock_guard lock(mu_);
  // Events and pending pictures of the old stream are dropped. The stream change flags, the logged
  // settings and the totals of inputs and forced keyframes carry over.
  if (message == MFT_MESSAGE_NOTIFY_BEGIN_STREAMING) {
    // A new stream starts with a keyframe, as a freshly made transform's would.
    outputs_ = 0;
    pending_ = 0;
    forceNext_ = false;
    events_.clear();
  }
  // Begin-streaming clears the queue, so it has to come before this message; in the other order
  // the first request for input would be lost and an asynchronous user would have nothing to act
  // on.
  if (message == MFT_MESSAGE_NOTIFY_START_OF_STREAM && script_.async) {
    events_.push_back(kNeedInput);
  }
  return S_OK;
}

HRESULT fakeTransform::ProcessInput(DWORD, IMFSample* sample, DWORD) {
  if (script_.failAt == "ProcessInput") return E_FAIL;
  LONGLONG duration = -1;
  // A sample without a duration is rejected before anything is counted, so durations_ and inputs_
  // stay in step.
  if (sample == nullptr || FAILED(sample->GetSampleDuration(&duration))) return E_INVALIDARG;
  std::lock_guard lock(mu_);
  durations_.push_back(duration);
  ++inputs_;
  ++pending_;
  // With the first request already consumed, one picture leaves 602 then 601 in the queue: output
  // is announced before more input is asked for. A buffering script leaves just 601, and an error
  // script 1 then 601.
  if (script_.async) {
    if (script_.reportsError) {
      events_.push_back(kError);
    } else if (!script_.buffers) {
      events_.push_back(kHaveOutput);
    }
    events_.push_back(kNeedInput);
  }
  return S_OK;
}

HRESULT fakeTransform::ProcessOutput(DWORD, DWORD count, MFT_OUTPUT_DATA_BUFFER* out, DWORD*) {
  if (script_.failAt == "ProcessOutput") return E_FAIL;
  if (count != 1 || out == nullptr) return E_INVALIDARG;
  std::vector<std::uint8_t> bytes;
  {
    std::lock_guard lock(mu_);
    // A buffering script gives this answer however many pictures are pending.
    if (pending_ == 0 || script_.buffers) return MF_E_TRANSFORM_NEED_MORE_INPUT;
    // Answered once per transform and without touching pending_, so the same picture comes out on
    // the next call.
    if (script_.streamChange && !changeSignalled_) {
      changeSignalled_ = true;
      return MF_E_TRANSFORM_STREAM_CHANGE;
    }
    --pending_;
    // The picture is used up from here on, even if wrapping its bytes in a sample fails below. The
    // lock ends with this block, so no Media Foundation call is made under it.
    bytes = nextPicture();
  }
  if (!script_.providesSamples) {
    if (out->pSample == nullptr) return E_INVALIDARG;
    return fill(*out->pSample, bytes);
  }
  Microsoft::WRL::ComPtr<IMFSample> sample;
  Microsoft::WRL::ComPtr<IMFMediaBuffer> buffer;
  if (const HRESULT hr = MFCreateSample(&sample); FAILED(hr)) return hr;
  if (const HRESULT hr = MFCreateMemoryBuffer(static_cast<DWORD>(bytes.size()), &buffer);
      FAILED(hr)) {
    return hr;
  }
  if (const HRESULT hr = sample->AddBuffer(buffer.Get()); FAILED(hr)) return hr;
  if (const HRESULT hr = fill(*sample.Get(), bytes); FAILED(hr)) return hr;
  // Detach passes the sample's only reference to the caller, who must release it.
  out->pSample = sample.Detach();
  return S_OK;
}

HRESULT fakeTransform::SetValue(const GUID* property, VARIANT* value) {
  if (property == nullptr || value == nullptr) return E_POINTER;
  std::lock_guard lock(mu_);
  if (IsEqualGUID(*property, kForceKeyFrame)) {
    // Fails before the request is armed, counted or logged, so forced() and value() show no trace
    // of it.
    if (script_.failAt == "ForceKeyFrame") return E_FAIL;
    forceNext_ = true;
    ++forced_;
  }
  // VARIANT_TRUE is -1, so a boolean is reduced to 0 or 1 for tests to compare; other types are
  // read as an unsigned 32-bit value.
  const std::uint64_t v =
      value->vt == VT_BOOL ? std::uint64_t{value->boolVal != 0} : std::uint64_t{value->ulVal};
  values_.emplace_back(*property, v);
  return S_OK;
}

HRESULT fakeTransform::GetEvent(DWORD, IMFMediaEvent** event) {
  MediaEventType type = 0;
  {
    std::lock_guard lock(mu_);
    // Answers at once whatever the flags say, so a caller that counts on a blocking wait would
    // spin here.
    if (events_.empty()) return MF_E_NO_EVENTS_AVAILABLE;
    type = events_.front();
    events_.pop_front();
  }
  // The event's own status is S_OK even for kError; the type alone carries the error.
  return MFCreateMediaEvent(type, GUID_NULL, S_OK, nullptr, event);
}

// The calls no test needs.
HRESULT fakeTransform::GetStreamLimits(DWORD*, DWORD*, DWORD*, DWORD*) {
  return E_NOTIMPL;
}
HRESULT fakeTransform::GetStreamCount(DWORD*, DWORD*) {
  return E_NOTIMPL;
}
HRESULT fakeTransform::GetStreamIDs(DWORD, DWORD*, DWORD, DWORD*) {
  return E_NOTIMPL;
}
HRESULT fakeTransform::GetInputStreamInfo(DWORD, MFT_INPUT_STREAM_INFO*) {
  return E_NOTIMPL;
}
HRESULT fakeTransform::GetInputStreamAttributes(DWORD, IMFAttributes**) {
  return E_NOTIMPL;
}
HRESULT fakeTransform::GetOutputStreamAttributes(DWORD, IMFAttributes**) {
  return E_NOTIMPL;
}
HRESULT fakeTransform::DeleteInputStream(DWORD) {
  return E_NOTIMPL;
}
HRESULT fakeTransform::AddInputStreams(DWORD, DWORD*) {
  return E_NOTIMPL;
}
HRESULT fakeTransform::GetInputAvailableType(DWORD, DWORD, IMFMediaType**) {
  return E_NOTIMPL;
}
HRESULT fakeTransform::GetInputCurrentType(DWORD, IMFMediaType**) {
  return E_NOTIMPL;
}
HRESULT fakeTransform::GetInputStatus(DWORD, DWORD*) {
  return E_NOTIMPL;
}
HRESULT fakeTransform::GetOutputStatus(DWORD*) {
  return E_NOTIMPL;
}
HRESULT fakeTransform::SetOutputBounds(LONGLONG, LONGLONG) {
  return E_NOTIMPL;
}
HRESULT fakeTransform::ProcessEvent(DWORD, IMFMediaEvent*) {
  return E_NOTIMPL;
}
HRESULT fakeTransform::IsSupported(const GUID*) {
  return E_NOTIMPL;
}
HRESULT fakeTransform::IsModifiable(const GUID*) {
  return E_NOTIMPL;
}
HRESULT fakeTransform::GetParameterRange(const GUID*, VARIANT*, VARIANT*, VARIANT*) {
  return E_NOTIMPL;
}
HRESULT fakeTransform::GetParameterValues(const GUID*, VARIANT**, ULONG*) {
  return E_NOTIMPL;
}
HRESULT fakeTransform::GetDefaultValue(const GUID*, VARIANT*) {
  return E_NOTIMPL;
}
// Settings cannot be read back through COM; tests use value() for that.
HRESULT fakeTransform::GetValue(const GUID*, VARIANT*) {
  return E_NOTIMPL;
}
HRESULT fakeTransform::RegisterForEvent(const GUID*, LONG_PTR) {
  return E_NOTIMPL;
}
HRESULT fakeTransform::UnregisterForEvent(const GUID*) {
  return E_NOTIMPL;
}
HRESULT fakeTransform::SetAllDefaults() {
  return E_NOTIMPL;
}
HRESULT fakeTransform::SetValueWithNotify(const GUID*, VARIANT*, GUID**, ULONG*) {
  return E_NOTIMPL;
}
HRESULT fakeTransform::SetAllDefaultsWithNotify(GUID**, ULONG*) {
  return E_NOTIMPL;
}
HRESULT fakeTransform::GetAllSettings(IStream*) {
  return E_NOTIMPL;
}
HRESULT fakeTransform::SetAllSettings(IStream*) {
  return E_NOTIMPL;
}
HRESULT fakeTransform::SetAllSettingsWithNotify(IStream*, GUID**, ULONG*) {
  return E_NOTIMPL;
}
// Events can be had by polling GetEvent only, not through a callback.
HRESULT fakeTransform::BeginGetEvent(IMFAsyncCallback*, IUnknown*) {
  return E_NOTIMPL;
}
HRESULT fakeTransform::EndGetEvent(IMFAsyncResult*, IMFMediaEvent**) {
  return E_NOTIMPL;
}
HRESULT fakeTransform::QueueEvent(MediaEventType, REFGUID, HRESULT, const PROPVARIANT*) {
  return E_NOTIMPL;
}

fakeActivate::fakeActivate(activateScript script, fakeTransform* transform)
    : script_(std::move(script)), transform_(transform) {}

HRESULT fakeActivate::QueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (IsEqualIID(riid, __uuidof(IUnknown)) || IsEqualIID(riid, __uuidof(IMFAttributes)) ||
      IsEqualIID(riid, __uuidof(IMFActivate))) {
    *out = static_cast<IMFActivate*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

HRESULT fakeActivate::ActivateObject(REFIID riid, void** out) {
  // Counted before the wait, so a test can see that a hanging call has begun. The wait's result is
  // ignored: after kComHangBound the call goes on as if released.
  ++activations_;
  if (script_.hangs) (void)release.WaitFor(kComHangBound);
  if (script_.fails || transform_ == nullptr) return E_FAIL;
  // Every activation hands out the same transform, each time with one more reference on it.
  return transform_->QueryInterface(riid, out);
}

HRESULT fakeActivate::ShutdownObject() {
  // The transform is left as it is; tests check the count.
  ++shutdowns_;
  return S_OK;
}

HRESULT fakeActivate::GetAllocatedString(REFGUID key, LPWSTR* value, UINT32* length) {
  if (!IsEqualGUID(key, kFriendlyName)) return MF_E_ATTRIBUTENOTFOUND;
  // The size includes the terminator and the reported length does not: a three-letter name takes
  // (3 + 1) * 2 = 8 bytes and reports 3. The memory comes from the COM allocator because the
  // caller frees it with CoTaskMemFree.
  const std::size_t bytes = (script_.name.size() + 1) * sizeof(wchar_t);
  *value = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  if (*value == nullptr) return E_OUTOFMEMORY;
  std::memcpy(*value, script_.name.c_str(), bytes);
  *length = static_cast<UINT32>(script_.name.size());
  return S_OK;
}

// The calls no test needs.
HRESULT fakeActivate::DetachObject() {
  return E_NOTIMPL;
}
HRESULT fakeActivate::GetItem(REFGUID, PROPVARIANT*) {
  return E_NOTIMPL;
}
HRESULT fakeActivate::GetItemType(REFGUID, MF_ATTRIBUTE_TYPE*) {
  return E_NOTIMPL;
}
HRESULT fakeActivate::CompareItem(REFGUID, REFPROPVARIANT, WINBOOL*) {
  return E_NOTIMPL;
}
HRESULT fakeActivate::Compare(IMFAttributes*, MF_ATTRIBUTES_MATCH_TYPE, WINBOOL*) {
  return E_NOTIMPL;
}
HRESULT fakeActivate::GetUINT32(REFGUID, UINT32*) {
  return E_NOTIMPL;
}
HRESULT fakeActivate::GetUINT64(REFGUID, UINT64*) {
  return E_NOTIMPL;
}
HRESULT fakeActivate::GetDouble(REFGUID, double*) {
  return E_NOTIMPL;
}
HRESULT fakeActivate::GetGUID(REFGUID, GUID*) {
  return E_NOTIMPL;
}
// Even the name answers nothing here; it is readable through GetAllocatedString alone.
HRESULT fakeActivate::GetStringLength(REFGUID, UINT32*) {
  return E_NOTIMPL;
}
HRESULT fakeActivate::GetString(REFGUID, LPWSTR, UINT32, UINT32*) {
  return E_NOTIMPL;
}
HRESULT fakeActivate::GetBlobSize(REFGUID, UINT32*) {
  return E_NOTIMPL;
}
HRESULT fakeActivate::GetBlob(REFGUID, UINT8*, UINT32, UINT32*) {
  return E_NOTIMPL;
}
HRESULT fakeActivate::GetAllocatedBlob(REFGUID, UINT8**, UINT32*) {
  return E_NOTIMPL;
}
HRESULT fakeActivate::GetUnknown(REFGUID, REFIID, LPVOID*) {
  return E_NOTIMPL;
}
HRESULT fakeActivate::SetItem(REFGUID, REFPROPVARIANT) {
  return E_NOTIMPL;
}
HRESULT fakeActivate::DeleteItem(REFGUID) {
  return E_NOTIMPL;
}
HRESULT fakeActivate::DeleteAllItems() {
  return E_NOTIMPL;
}
HRESULT fakeActivate::SetUINT32(REFGUID, UINT32) {
  return E_NOTIMPL;
}
HRESULT fakeActivate::SetUINT64(REFGUID, UINT64) {
  return E_NOTIMPL;
}
HRESULT fakeActivate::SetDouble(REFGUID, double) {
  return E_NOTIMPL;
}
HRESULT fakeActivate::SetGUID(REFGUID, REFGUID) {
  return E_NOTIMPL;
}
HRESULT fakeActivate::SetString(REFGUID, LPCWSTR) {
  return E_NOTIMPL;
}
HRESULT fakeActivate::SetBlob(REFGUID, const UINT8*, UINT32) {
  return E_NOTIMPL;
}
HRESULT fakeActivate::SetUnknown(REFGUID, IUnknown*) {
  return E_NOTIMPL;
}
HRESULT fakeActivate::LockStore() {
  return E_NOTIMPL;
}
HRESULT fakeActivate::UnlockStore() {
  return E_NOTIMPL;
}
HRESULT fakeActivate::GetCount(UINT32*) {
  return E_NOTIMPL;
}
HRESULT fakeActivate::GetItemByIndex(UINT32, GUID*, PROPVARIANT*) {
  return E_NOTIMPL;
}
HRESULT fakeActivate::CopyAllItems(IMFAttributes*) {
  return E_NOTIMPL;
}

// Each callback holds its own share of state, so the counters live as long as either the test or
// the system table needs them.
mfSystem fakeMfSystem(std::shared_ptr<fakeMfState> state) {
  return mfSystem{
      .coInitialize =
          [state] {
            // A scripted failure is not counted, so coInits covers just the calls passed on to
            // COM, which coUninits can be compared with.
            if (FAILED(state->coInitializeAnswer)) return state->coInitializeAnswer;
            ++state->coInits;
            return CoInitializeEx(nullptr, COINIT_MULTITHREADED);
          },
      .coUninitialize =
          [state] {
            ++state->coUninits;
            CoUninitialize();
          },
      .startup =
          [state](const mfPlatform& mf) {
            if (FAILED(state->startupAnswer)) return state->startupAnswer;
            ++state->startups;
            return mf.startup(MF_VERSION, MFSTARTUP_FULL);
          },
      .shutdown =
          [state](const mfPlatform& mf) {
            ++state->shutdowns;
            (void)mf.shutdown();
          },
      .enumHardware =
          [state](const mfPlatform&, IMFActivate*** found, UINT32* count) {
            ++state->enumerations;
            *found = nullptr;
            *count = 0;
            // Finding no hardware is a success with a null array and a count of zero, not an
            // error.
            if (state->hardware.empty()) return S_OK;
            const std::size_t n = state->hardware.size();
            *found = static_cast<IMFActivate**>(CoTaskMemAlloc(n * sizeof(IMFActivate*)));
            if (*found == nullptr) return E_OUTOFMEMORY;
            // The caller gets one reference per entry plus the array itself, and has to release
            // the entries and free the array with CoTaskMemFree.
            for (std::size_t i = 0; i < n; ++i) {
              (*found)[i] = state->hardware[i];
              (*found)[i]->AddRef();
            }
            *count = static_cast<UINT32>(n);
            return S_OK;
          },
      .createSoftware = [state](IMFTransform** made) -> HRESULT {
        *made = nullptr;
        if (state->software == nullptr) return REGDB_E_CLASSNOTREG;
        // The reference belongs to the caller; without it, the caller's release would take refs()
        // below zero.
        state->software->AddRef();
        *made = state->software;
        return S_OK;
      },
  };
}

}  // namespace ovrix::encode
