// Fuzzes the clipboard's text rules over bytes from the other side and
// UTF-16 units from the PC's clipboard. The first byte chooses how the rest is
// read: as wire bytes for DecodeClipboard, or as UTF-16 units (little-endian
// pairs) for FromUTF16, cut short or not.
//
// Besides not crashing, every input must keep these properties (a violation
// traps):
//  - DecodeClipboard returns valid UTF-8 equal to its input and within the
//    limit, or refuses with a LimitError of the input's size exactly when it
//    is over the limit, or with the not-UTF-8 error;
//  - FromUTF16 returns valid UTF-8 within the limit, without a 0 byte, with
//    every CR LF of the units before their first 0 turned into LF (as many LF
//    as those units hold, one CR fewer for each CR LF) and no CR LF left but
//    where the units held CR CR LF (the first CR stays, a lone CR); or a
//    LimitError: the cut size when the units hold no 0 and were cut short,
//    the text's size over the limit otherwise;
//  - ToWindowsNewlines of a text leaves no LF without a CR before it, and
//    taking the CR LF back out gives the same text with CR LF as LF.
#include "transfer/clipboard.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/text.h"

namespace {

using namespace ovrix;

void require(bool ok) {
  if (!ok) __builtin_trap();
}

std::string withoutCRLF(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

void checkNewlines(const std::string& text) {
  const std::string windows = transfer::ToWindowsNewlines(text);
  for (std::size_t i = 0; i < windows.size(); ++i) {
    if (windows[i] == '\n') require(i > 0 && windows[i - 1] == '\r');
  }
  require(withoutCRLF(windows) == withoutCRLF(text));
}

void checkDecode(std::span<const std::uint8_t> bytes) {
  const auto text = transfer::DecodeClipboard(bytes);
  const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (text) {
    require(text->size() <= transfer::kClipboardLimit && core::ValidUTF8(*text) && *text == raw);
    checkNewlines(*text);
    return;
  }
  const auto size = transfer::LimitSize(text.error());
  if (bytes.size() > transfer::kClipboardLimit) {
    require(size == static_cast<std::int64_t>(bytes.size()));
  } else {
    require(!size && core::Is(text.error(), transfer::ErrBytesNotUTF8) && !core::ValidUTF8(raw));
  }
}

void checkFromUTF16(std::span<const std::uint8_t> bytes, bool cut) {
  std::vector<char16_t> units(bytes.size() / 2);
  for (std::size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  std::size_t end = 0;
  while (end < units.size() && units[end] != 0)
    ++end;
  const bool hasEnd = end < units.size();
  std::size_t lf = 0, cr = 0, crlf = 0, crcrlf = 0;
  for (std::size_t i = 0; i < end; ++i) {
    lf += units[i] == u'\n';
    cr += units[i] == u'\r';
    crlf += units[i] == u'\r' && i + 1 < end && units[i + 1] == u'\n';
    crcrlf += units[i] == u'\r' && i + 2 < end && units[i + 1] == u'\r' && units[i + 2] == u'\n';
  }
  const auto text = transfer::FromUTF16(units, cut);
  if (text) {
    require(text->size() <= transfer::kClipboardLimit && core::ValidUTF8(*text));
    require(text->find('\0') == std::string::npos);
    std::size_t lfOut = 0, crOut = 0, crlfOut = 0;
    for (std::size_t i = 0; i < text->size(); ++i) {
      lfOut += (*text)[i] == '\n';
      crOut += (*text)[i] == '\r';
      crlfOut += (*text)[i] == '\r' && i + 1 < text->size() && (*text)[i + 1] == '\n';
    }
    require(lfOut == lf && crOut == cr - crlf && crlfOut <= crcrlf);
    return;
  }
  const auto size = transfer::LimitSize(text.error());
  require(size.has_value());
  if (!hasEnd && cut) {
    require(*size == transfer::kClipboardCutSize);
  } else {
    require(*size > static_cast<std::int64_t>(transfer::kClipboardLimit));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      checkDecode(rest);
      break;
    case 1:
      checkFromUTF16(rest, false);
      break;
    default:
      checkFromUTF16(rest, true);
      break;
  }
  return 0;
}
