/*
 * Parses JSON text, copies object members into C++ variables under type and range checks, and
 * formats values for writing. ParseJSON yields the tree; ReadFields walks its members and hands
 * each non-null value to the reader whose key matches. The readers made by Text, Int and their
 * siblings hold references to their targets, so a target must outlive its reader. The first
 * failing reader ends the walk, and fields read before it keep their new values.
 */
#include "core/json.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "core/text.h"

namespace ovrix::core {
namespace {

// Folds only A to Z; other bytes, including those of non-ASCII letters, must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view TypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::object:
      return "an object";
    case Json::value_t::array:
      return "a list";
    case Json::value_t::string:
      return "a text";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "an integer";
    case Json::value_t::number_float:
      return "a number";
    default:
      return "null";
  }
}

Error WrongType(const Json& j, std::string_view want) {
  return Errorf("{} where {} belongs", TypeName(j), want);
}

// Reads an integer within [min, max]; fractions and out-of-range values fail.
template <typename T>
Status ReadInteger(const Json& j, T& out) {
  constexpr auto kMin = std::numeric_limits<T>::min();
  constexpr auto kMax = std::numeric_limits<T>::max();
  // Must come before the is_number_integer test, which is also true for unsigned values: one above
  // the int64 maximum would be misread there. For a uint16 target, 70000 is refused here.
  if (j.is_number_unsigned()) {
    const auto v = j.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(kMax)) return Fail(Errorf("{} is out of range", v));
    out = static_cast<T>(v);
    return {};
  }
  if (j.is_number_integer()) {
    const auto v = j.get<std::int64_t>();
    // The v > 0 guard keeps a negative v from becoming a huge unsigned number in the upper-bound
    // check. For unsigned targets kMin is 0, so -1 fails the first test.
    if (v < static_cast<std::int64_t>(kMin) ||
        (v > 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(kMax))) {
      return Fail(Errorf("{} is out of range", v));
    }
    out = static_cast<T>(v);
    return {};
  }
  // Decided by how the number is stored, not by its value, so 3.0 is refused too.
  if (j.is_number_float()) return Fail(Errorf("{} is not an integer", Dump(j)));
  return Fail(WrongType(j, "an integer"));
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UTF-16 unit of the escape "\uXXXX" at text[pos], if there is one.
std::optional<char32_t> UnitEscape(std::string_view text, std::size_t pos) {
  // pos must not exceed the text's size, or the subtraction wraps. MendStrings keeps to this: it
  // looks at pos + 6 only after a full six-character escape matched at pos.
  if (text.size() - pos < 6 || text[pos] != '\\' || text[pos + 1] != 'u') return std::nullopt;
  char32_t unit = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) {
    const int digit = HexDigit(text[i]);
    if (digit < 0) return std::nullopt;
    unit = (unit << 4) | static_cast<char32_t>(digit);
  }
  return unit;
}

bool IsHighSurrogate(char32_t u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool IsLowSurrogate(char32_t u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

// The text with what a strict reader refuses inside strings, but a peer may
// well send, replaced by U+FFFD: bytes that are not UTF-8, and escapes of
// unpaired surrogates (what cutting a text by UTF-16 units leaves). Everything
// else, outside strings too, is kept as it is for the reader to judge.
std::string MendStrings(std::string_view text) {
  constexpr std::string_view kReplacementEscape = "\\ufffd";
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const char c = text[pos];
    // Quotes switch the state, which is why escapes must be consumed whole below: the quote in \"
    // must not end the string.
    if (!in_string) {
      in_string = c == '"';
      out.push_back(c);
      ++pos;
    } else if (c == '"') {
      in_string = false;
      out.push_back(c);
      ++pos;
    } else if (c == '\\') {
      const std::optional<char32_t> unit = UnitEscape(text, pos);
      if (!unit || !(IsHighSurrogate(*unit) || IsLowSurrogate(*unit))) {
        // Any other escape: copied with the character it escapes.
        out.append(text.substr(pos, std::min<std::size_t>(2, text.size() - pos)));
        // May step past the end when the text stops at a backslash; the loop condition then ends
        // the scan.
        pos += 2;
      } else if (const std::optional<char32_t> next = UnitEscape(text, pos + 6);
                 IsHighSurrogate(*unit) && next && IsLowSurrogate(*next)) {
        out.append(text.substr(pos, 12));
        pos += 12;
      } else {
        out.append(kReplacementEscape);
        pos += 6;
      }
    } else {
      const DecodedRune d = DecodeRune(text, pos);
      // A genuine U+FFFD takes three bytes in UTF-8, so size 1 marks a byte that could not be
      // decoded.
      if (d.rune == kReplacementChar && d.size == 1) {
        AppendRune(out, kReplacementChar);
      } else {
        out.append(text.substr(pos, d.size));
      }
      pos += d.size;
    }
  }
  return out;
}

}  // namespace

Result<Json> ParseJSON(std::string_view text, std::string_view what) {
  // With exceptions off, a syntax error gives a discarded value, which is tested below.
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  // Only a refused text pays for the second reading.
  if (j.is_discarded()) j = Json::parse(MendStrings(text), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Fail(Errorf("{}: not valid JSON", what));
  return j;
}

Status ReadFields(const Json& j, std::string_view what, std::initializer_list<Field> fields) {
  if (j.is_null()) return {};
  if (!j.is_object()) return Fail(Errorf("{}: {}", what, WrongType(j, "an object").Message()));
  // Walking the members, not the fields, lets the last spelling win: {"Index":1,"index":2} leaves
  // 2. A later null is skipped and does not clear an earlier value.
  for (const auto& [key, value] : j.items()) {
    if (value.is_null()) continue;
    for (const Field& field : fields) {
      if (!EqualFoldASCII(key, field.key)) continue;
      if (Status s = field.read(value); !s) {
        // Passing the error itself keeps it as a cause, so Is() still finds it through the added
        // context.
        return Fail(Errorf("{}: {}: {}", what, Quote(field.key), s.error()));
      }
      break;
    }
  }
  return {};
}

FieldReader Text(std::string& out) {
  return [&out](const Json& j) -> Status {
    if (!j.is_string()) return Fail(WrongType(j, "a text"));
    out = j.get<std::string>();
    return {};
  };
}

FieldReader Bool(bool& out) {
  return [&out](const Json& j) -> Status {
    if (!j.is_boolean()) return Fail(WrongType(j, "a boolean"));
    out = j.get<bool>();
    return {};
  };
}

FieldReader Number(double& out) {
  return [&out](const Json& j) -> Status {
    // Integers pass as well, so 3 is read as 3.0.
    if (!j.is_number()) return Fail(WrongType(j, "a number"));
    out = j.get<double>();
    return {};
  };
}

FieldReader Int(std::int64_t& out) {
  // The type of out selects the range ReadInteger enforces, here and in the two readers below.
  return [&out](const Json& j) { return ReadInteger(j, out); };
}
FieldReader Int32(std::int32_t& out) {
  return [&out](const Json& j) { return ReadInteger(j, out); };
}
FieldReader Uint16(std::uint16_t& out) {
  return [&out](const Json& j) { return ReadInteger(j, out); };
}

FieldReader TextList(std::vector<std::string>& out) {
  return ListOf<std::string>(out, [](const Json& j, std::string& s) { return Text(s)(j); });
}

FieldReader OptionalText(std::optional<std::string>& out) {
  return [&out](const Json& j) -> Status {
    // Reads into a local first, so a failure leaves out as it was.
    std::string s;
    if (Status st = Text(s)(j); !st) return st;
    out = std::move(s);
    return {};
  };
}

FieldReader OptionalUint16(std::optional<std::uint16_t>& out) {
  return [&out](const Json& j) -> Status {
    std::uint16_t v = 0;
    if (Status st = ReadInteger(j, v); !st) return st;
    out = v;
    return {};
  };
}

Json NumberValue(double v) {
  if (!std::isfinite(v)) return 0;
  // Within ±2^53 every integral double is exact as an int64.
  constexpr double kExact = 9007199254740992.0;
  // The bound also keeps the cast within int64 range. 3.0 becomes the integer 3, while 2.5 stays a
  // double.
  if (v == std::trunc(v) && std::fabs(v) <= kExact) return static_cast<std::int64_t>(v);
  return v;
}

std::string Dump(const Json& j) {
  // An indent of -1 puts everything on one line, and false leaves non-ASCII characters unescaped.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace ovrix::core
