// Fuzzes SafeName, which turns a file name chosen by the technician into one
// that is safe to create in the Downloads folder.
//
// Besides not crashing, every input must keep these properties (a violation
// traps):
//  - a refusal is ErrBadName;
//  - an accepted name is not empty, is valid UTF-8 with at most 100
//    characters and kMaxNameBytes bytes, holds no "/" or "\", no control or
//    format character and none of < > : " | ? *, does not start with a space
//    or end with a dot or space;
//  - it is never a device name (the list is written out below, independently
//    of the package's own) and never a name the sweep of partial files takes;
//  - SafeName leaves it as it is.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/text.h"
#include "transfer/files.h"

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr std::array<std::string_view, 32> kDevices = {
    "CON",       "PRN",       "AUX",       "NUL",  "CONIN$", "CONOUT$",   "COM0",      "COM1",
    "COM2",      "COM3",      "COM4",      "COM5", "COM6",   "COM7",      "COM8",      "COM9",
    "COM\u00b9", "COM\u00b2", "COM\u00b3", "LPT0", "LPT1",   "LPT2",      "LPT3",      "LPT4",
    "LPT5",      "LPT6",      "LPT7",      "LPT8", "LPT9",   "LPT\u00b9", "LPT\u00b2", "LPT\u00b3"};

bool isDevice(std::string_view name) {
  std::string base(name.substr(0, name.find('.')));
  while (!base.empty() && base.back() == ' ')
    base.pop_back();
  for (char& c : base) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return std::find(kDevices.begin(), kDevices.end(), base) != kDevices.end();
}

void checkCharacters(std::string_view name) {
  std::size_t runes = 0;
  for (std::size_t pos = 0; pos < name.size(); ++runes) {
    const ovrix::core::DecodedRune d = ovrix::core::DecodeRune(name, pos);
    const char32_t r = d.rune;
    require(r >= 0x20 && !(r >= 0x7f && r <= 0x9f) && !ovrix::core::IsFormatChar(r));
    require(r != ovrix::core::kReplacementChar);
    require(std::u32string_view(U"<>:\"|?*/\\").find(r) == std::u32string_view::npos);
    pos += d.size;
  }
  require(runes <= 100);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const ovrix::core::Result<std::string> name = ovrix::transfer::SafeName(input);
  if (!name) {
    require(ovrix::core::Is(name.error(), ovrix::transfer::ErrBadName));
    return 0;
  }
  const std::string& out = *name;
  require(!out.empty() && out.size() <= ovrix::transfer::kMaxNameBytes);
  require(ovrix::core::ValidUTF8(out));
  checkCharacters(out);
  require(out.front() != ' ' && out.back() != ' ' && out.back() != '.');
  require(!isDevice(out));
  require(!(out.size() >= 12 && out.starts_with(".ovrix-") && out.ends_with(".part")));
  const ovrix::core::Result<std::string> again = ovrix::transfer::SafeName(out);
  require(again.has_value() && *again == out);
  return 0;
}
