#include "agentlog/redactor.h"

#include <array>
#include <cassert>
#include <utility>

namespace ovrix::agentlog {
namespace {

constexpr std::array<std::string_view, 3> kWords{"resume", "credential", "ticket"};

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsValueChar(char c) {
  return c != '"' && c != '&' && !IsSpace(c);
}

char LowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The length of the word of kWords that starts at text[pos], in any letter
// case; 0 if none does. No word is a prefix of another, so at most one fits.
std::size_t WordAt(std::string_view text, std::size_t pos) {
  for (std::string_view word : kWords) {
    if (text.size() - pos < word.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < word.size() && same; ++i) {
      same = LowerASCII(text[pos + i]) == word[i];
    }
    if (same) return word.size();
  }
  return 0;
}

// The length of the part kept before a hidden value, starting at text[pos]:
// `?word=`, `&word=` or `"word"<space>:<space>"`. 0 if there is none.
std::size_t KeyAt(std::string_view text, std::size_t pos) {
  const char first = text[pos];
  if (first != '?' && first != '&' && first != '"') return 0;
  std::size_t i = pos + 1;
  const std::size_t word = WordAt(text, i);
  if (word == 0) return 0;
  i += word;
  if (first != '"') return i < text.size() && text[i] == '=' ? i + 1 - pos : 0;

  if (i >= text.size() || text[i] != '"') return 0;
  ++i;
  while (i < text.size() && IsSpace(text[i]))
    ++i;
  if (i >= text.size() || text[i] != ':') return 0;
  ++i;
  while (i < text.size() && IsSpace(text[i]))
    ++i;
  if (i >= text.size() || text[i] != '"') return 0;
  return i + 1 - pos;
}

}  // namespace

std::string Redact(std::string_view text) {
  std::string out;
  std::size_t copied = 0;  // text before this has been handled
  std::size_t pos = text.find_first_of("?&\"");
  while (pos != std::string_view::npos) {
    std::size_t next = pos + 1;
    if (const std::size_t key = KeyAt(text, pos); key > 0) {
      const std::size_t value = pos + key;
      std::size_t end = value;
      while (end < text.size() && IsValueChar(text[end]))
        ++end;
      if (end > value) {
        if (out.empty()) out.reserve(text.size());
        out.append(text.substr(copied, value - copied));
        out.append(kHidden);
        copied = end;
        next = end;
      }
    }
    pos = text.find_first_of("?&\"", next);
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

Redactor::Redactor(std::shared_ptr<core::Writer> next) : next_(std::move(next)) {
  assert(next_ != nullptr);
}

core::Result<std::size_t> Redactor::Write(std::string_view data) {
  if (core::Result<std::size_t> n = next_->Write(Redact(data)); !n) return core::Fail(n.error());
  return data.size();
}

}  // namespace ovrix::agentlog
