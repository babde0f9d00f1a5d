/*
 * Limits, checks and converts clipboard text with functions that keep no state between calls. Text
 * bound for the wire and bytes taken from it pass the same two tests, size before UTF-8 validity,
 * so an oversized text is refused without being scanned or copied. Line ends are LF inside the
 * program; CR is added only on the way to Windows. A refusal for size carries the exact byte count
 * in its cause chain, where callers can find it under further wrapping.
 */
#include "transfer/clipboard.h"

#include <fmt/format.h>

#include <charconv>
#include <string>
#include <system_error>
#include <vector>

#include "core/text.h"

namespace ovrix::transfer {
namespace {

// A LimitError wraps a node whose text is the size in decimal and whose one
// cause is this mark; LimitSize finds that node anywhere in a chain. The
// sentence itself is for people and is never read back.
const core::Error& kLimitMark = core::Sentinel("clipboard: over the limit");

std::optional<std::int64_t> sizeOfMarkNode(const core::Error& err) {
  const auto causes = err.Causes();
  if (causes.size() != 1 || causes[0] != kLimitMark) return std::nullopt;
  const std::string& text = err.Message();
  std::int64_t size = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
  // The number must fill the whole message: "1572864" is a size, while "1572864 B" or an empty
  // message is not.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return size;
}

// Every CR LF as LF; a lone CR stays.
std::string crlfToLF(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

core::Error LimitError(std::int64_t size) {
  // 1572864 bytes show as 1.5 MiB; kClipboardCutSize shows as 1.0, though the cause keeps 1048577.
  const double mib = static_cast<double>(size) / 1048576.0;
  return core::Error::Wrapping(
      fmt::format("The text is {:.1f} MiB, over the 1 MiB limit, so it was not sent.", mib),
      {core::Error::Wrapping(std::to_string(size), {kLimitMark})});
}

std::optional<std::int64_t> LimitSize(const core::Error& err) {
  // Depth-first over every cause, as core::Is walks a chain.
  std::vector<const core::Error*> pending{&err};
  while (!pending.empty()) {
    const core::Error* e = pending.back();
    pending.pop_back();
    if (auto size = sizeOfMarkNode(*e)) return size;
    for (const core::Error& cause : e->Causes())
      pending.push_back(&cause);
  }
  return std::nullopt;
}

core::Result<std::string> EncodeClipboard(std::string_view text) {
  if (text.size() > kClipboardLimit) {
    return core::Fail(LimitError(static_cast<std::int64_t>(text.size())));
  }
  if (!core::ValidUTF8(text)) return core::Fail(ErrTextNotUTF8);
  return std::string(text);
}

core::Result<std::string> DecodeClipboard(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kClipboardLimit) {
    return core::Fail(LimitError(static_cast<std::int64_t>(bytes.size())));
  }
  std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!core::ValidUTF8(text)) return core::Fail(ErrBytesNotUTF8);
  return text;
}

std::string ToWindowsNewlines(std::string_view text) {
  // Folding to LF first keeps an existing CR LF from becoming CR CR LF: "a\r\nb\n" becomes
  // "a\nb\n", then "a\r\nb\r\n".
  const std::string lf = crlfToLF(text);
  std::string out;
  out.reserve(lf.size() + lf.size() / 8);
  for (const char c : lf) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

core::Result<std::string> FromUTF16(std::span<const char16_t> units, bool cut) {
  const std::u16string_view all(units.data(), units.size());
  const std::size_t end = all.find(u'\0');
  // A 0 unit proves the text ended before the read cap, so cut matters only when there is none.
  if (end == std::u16string_view::npos && cut) return core::Fail(LimitError(kClipboardCutSize));
  std::string text = crlfToLF(core::FromUTF16(all.substr(0, end)));
  // Measured after conversion, since the limit counts UTF-8 bytes: 600000 units of "é" make
  // 1200000 bytes and are refused.
  if (text.size() > kClipboardLimit) {
    return core::Fail(LimitError(static_cast<std::int64_t>(text.size())));
  }
  return text;
}

}  // namespace ovrix::transfer
