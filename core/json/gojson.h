// JSON text as the other machines of the system write and expect it: compact, fields in the
// order they were put, the HTML characters < > & written as \u003c \u003e \u0026, U+2028 and
// U+2029 escaped, numbers in their shortest form (2.0 is written "2"), invalid UTF-8 in
// strings replaced by U+FFFD. Nothing here throws; any thread may call it.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/json/json_fwd.h"

namespace zv::json {

// Compact text of a value. Not-a-number and infinities, which JSON cannot hold, become null.
std::string Marshal(const Json& v);
// The same followed by a line feed.
std::string MarshalLine(const Json& v);
// Appends a string as Marshal writes it, quotes included: for writers that produce large
// documents without building a value first.
void AppendQuoted(std::string& out, std::string_view s);
// Go-style indentation of compact JSON text (as Marshal writes it): two spaces, "key": value,
// empty [] and {} kept on one line.
std::string Indent(std::string_view compact);
// Marshal(), indented; how state files are written.
std::string MarshalIndent(const Json& v);

// Reads one JSON value; trailing non-blank text is an error. Invalid UTF-8 inside strings is
// read as U+FFFD; nesting deeper than 10000 levels is refused.
Result<Json> Parse(std::string_view text);

// Whether a value counts as empty for a field that is left out when empty: "", 0, false,
// an empty list or map, an absent record.
inline bool isEmpty(const std::string& v) { return v.empty(); }
inline bool isEmpty(std::string_view v) { return v.empty(); }
inline bool isEmpty(const char* v) { return v == nullptr || *v == '\0'; }
inline bool isEmpty(bool v) { return !v; }
template <class T>
requires std::is_arithmetic_v<T>
inline bool isEmpty(T v) { return v == T{}; }
template <class T>
inline bool isEmpty(const std::vector<T>& v) {
  return v.empty();
}
template <class K, class V>
inline bool isEmpty(const std::map<K, V>& v) {
  return v.empty();
}
template <class T>
inline bool isEmpty(const std::optional<T>& v) {
  return !v.has_value();
}
inline bool isEmpty(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::string:
      return v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return v.empty();
    case Json::value_t::boolean:
      return !v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<std::int64_t>() == 0;
    case Json::value_t::number_unsigned:
      return v.get<std::uint64_t>() == 0;
    case Json::value_t::number_float:
      return v.get<double>() == 0;
    default:
      return false;
  }
}

// Sets j[key] = v unless v is empty (see isEmpty).
template <class T>
void putOmitEmpty(Json& j, std::string_view key, const T& v) {
  if (isEmpty(v)) return;
  j[std::string(key)] = v;
}

}  // namespace zv::json
