// Fuzzes the JSON readers of every wire record. The first byte picks the
// record; the rest is the text. Whatever a reader accepts must survive a
// write and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "passkey/passkey.h"
#include "protocol/protocol.h"

namespace {

using namespace ovrix;

template <typename T>
void RoundTrip(std::string_view text, core::Result<T> (*parse)(std::string_view)) {
  const core::Result<T> first = parse(text);
  if (!first) return;
  const core::Result<T> second = parse(protocol::ToJSON(*first));
  if (!second || !(*second == *first)) __builtin_trap();
}

template <typename T>
void RoundTripInto(std::string_view text, core::Status (*parse)(std::string_view, T&)) {
  T first{};
  if (!parse(text, first)) return;
  T second{};
  if (!parse(passkey::ToJSON(first), second) || !(second == first)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 8) {
    case 0:
      RoundTrip(text, protocol::ParseSignal);
      break;
    case 1:
      RoundTrip(text, protocol::ParseControl);
      break;
    case 2:
      RoundTrip(text, protocol::ParseTransfer);
      break;
    case 3:
      RoundTrip(text, protocol::ParseMonitor);
      break;
    case 4:
      RoundTrip(text, protocol::ParseRect);
      break;
    case 5:
      RoundTrip(text, protocol::ParseDeviceInfo);
      break;
    case 6:
      RoundTripInto(text, passkey::ParseAssertion);
      break;
    case 7:
      RoundTripInto(text, passkey::ParseSignedTrust);
      break;
  }
  return 0;
}
