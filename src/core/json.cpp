#include "core/json.h"

#include <cmath>
#include <limits>

#include "core/text.h"

namespace ovrix::core {
namespace {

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
  if (j.is_number_unsigned()) {
    const auto v = j.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(kMax)) return Fail(Errorf("{} is out of range", v));
    out = static_cast<T>(v);
    return {};
  }
  if (j.is_number_integer()) {
    const auto v = j.get<std::int64_t>();
    if (v < static_cast<std::int64_t>(kMin) ||
        (v > 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(kMax))) {
      return Fail(Errorf("{} is out of range", v));
    }
    out = static_cast<T>(v);
    return {};
  }
  if (j.is_number_float()) return Fail(Errorf("{} is not an integer", Dump(j)));
  return Fail(WrongType(j, "an integer"));
}

}  // namespace

Result<Json> ParseJSON(std::string_view text, std::string_view what) {
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Fail(Errorf("{}: not valid JSON", what));
  return j;
}

Status ReadFields(const Json& j, std::string_view what, std::initializer_list<Field> fields) {
  if (j.is_null()) return {};
  if (!j.is_object()) return Fail(Errorf("{}: {}", what, WrongType(j, "an object").Message()));
  for (const auto& [key, value] : j.items()) {
    if (value.is_null()) continue;
    for (const Field& field : fields) {
      if (!EqualFoldASCII(key, field.key)) continue;
      if (Status s = field.read(value); !s) {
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
    if (!j.is_number()) return Fail(WrongType(j, "a number"));
    out = j.get<double>();
    return {};
  };
}

FieldReader Int(std::int64_t& out) {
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
  if (v == std::trunc(v) && std::fabs(v) <= kExact) return static_cast<std::int64_t>(v);
  return v;
}

std::string Dump(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace ovrix::core
