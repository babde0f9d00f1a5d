// Reading and writing our JSON records with nlohmann::json.
//
// Records are read leniently in the way every peer of ours expects: keys match
// in any letter case, unknown keys are ignored, a null or absent value leaves
// the field empty, and when an object holds one key in several spellings the
// last one wins. Types and integer widths are strict: a text where a number
// belongs, a fraction where an integer belongs, or a value outside the field's
// width is an error, never a silent conversion.
//
//   Status ReadMonitor(const Json& j, Monitor& m) {
//     return ReadFields(j, "monitor", {{"index", Int(m.Index)}, {"primary", Bool(m.Primary)}});
//   }
//
// Records are written with ordered_json, so keys keep the order they are set in.
#ifndef OVRIX_CORE_JSON_H_
#define OVRIX_CORE_JSON_H_

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace ovrix::core {

using Json = nlohmann::ordered_json;

// Reads one field's value (never null) into its place.
using FieldReader = std::function<Status(const Json&)>;

struct Field {
  std::string_view key;  // as written; matched in any letter case
  FieldReader read;
};

// Parses a whole JSON text; the error names what was being read.
[[nodiscard]] Result<Json> ParseJSON(std::string_view text, std::string_view what);

// Reads the object j into the given fields. Null is an empty record; anything
// else that is not an object, or a field of the wrong type, is an error
// "<what>: ...".
[[nodiscard]] Status ReadFields(const Json& j, std::string_view what,
                                std::initializer_list<Field> fields);

// Readers for the usual field types.
[[nodiscard]] FieldReader Text(std::string& out);
[[nodiscard]] FieldReader Bool(bool& out);
[[nodiscard]] FieldReader Number(double& out);
[[nodiscard]] FieldReader Int(std::int64_t& out);
[[nodiscard]] FieldReader Int32(std::int32_t& out);
[[nodiscard]] FieldReader Uint16(std::uint16_t& out);
[[nodiscard]] FieldReader TextList(std::vector<std::string>& out);
[[nodiscard]] FieldReader OptionalText(std::optional<std::string>& out);
[[nodiscard]] FieldReader OptionalUint16(std::optional<std::uint16_t>& out);

// A list whose elements are read by read_one (nulls inside the list become
// default elements).
template <typename T>
[[nodiscard]] FieldReader ListOf(std::vector<T>& out,
                                 std::function<Status(const Json&, T&)> read_one) {
  return [&out, read_one = std::move(read_one)](const Json& j) -> Status {
    if (!j.is_array()) return Fail(Error::New("not a list"));
    std::vector<T> items;
    items.reserve(j.size());
    for (const Json& element : j) {
      T item{};
      if (!element.is_null()) {
        if (Status s = read_one(element, item); !s) return s;
      }
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return {};
  };
}

// An optional nested record, read by read_one.
template <typename T>
[[nodiscard]] FieldReader OptionalOf(std::optional<T>& out,
                                     std::function<Status(const Json&, T&)> read_one) {
  return [&out, read_one = std::move(read_one)](const Json& j) -> Status {
    T item{};
    if (Status s = read_one(j, item); !s) return s;
    out = std::move(item);
    return {};
  };
}

// A number for writing: integral values print without a fraction ("0", not
// "0.0"); non-finite values, which JSON cannot carry, print as 0.
[[nodiscard]] Json NumberValue(double v);

// The compact text of j; invalid UTF-8 in texts is replaced, never thrown on.
[[nodiscard]] std::string Dump(const Json& j);

}  // namespace ovrix::core

#endif  // OVRIX_CORE_JSON_H_
