// Mapping between plain record structs and JSON objects, with the rules every record of the
// system follows: fields written in declared order; a field marked kOmitEmpty is left out
// when it is "", 0, false, an empty list or map or an absent (std::optional) record; readers
// ignore unknown keys, leave missing and null fields at their defaults, match keys exactly
// first and then without regard to case, and refuse a value of the wrong JSON type.
//
// A record module declares the mapping in its header with ZV_JSON_RECORD(Type) and
// describes each struct once, in its .cpp:
//
//   ZV_RECORD_FIELDS(KnockReq) {        // a template over const and non-const KnockReq
//     v("code", r.code, kAlways);
//     v("name", r.name, kOmitEmpty);
//   }
//   ZV_JSON_RECORD_IMPL(KnockReq)       // defines toJson and fromJson
//
// Nested records are found through their own toJson/fromJson overloads.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/json/gojson.h"

namespace zv::json {

enum Omit { kAlways, kOmitEmpty };

namespace detail {

template <class T>
concept Record = requires(const T& t, const Json& j, T& out) {
  { toJson(t) } -> std::same_as<Json>;
  { fromJson(j, out) } -> std::same_as<Status>;
};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class V>
struct IsMap<std::map<std::string, V>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

inline const char* jsonTypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

Error typeError(const Json& got, std::string_view key, std::string_view want);

template <class T>
Json encodeValue(const T& v) {
  if constexpr (Record<T>) {
    return toJson(v);
  } else if constexpr (IsOptional<T>::value) {
    return v ? encodeValue(*v) : Json();
  } else if constexpr (IsVector<T>::value) {
    Json a = Json::array();
    for (const auto& e : v) a.push_back(encodeValue(e));
    return a;
  } else if constexpr (IsMap<T>::value) {
    Json o = Json::object();  // std::map iterates sorted by key, as Go writes maps
    for (const auto& [k, e] : v) o[k] = encodeValue(e);
    return o;
  } else {
    return Json(v);
  }
}

template <class T>
Status decodeValue(const Json& j, std::string_view key, T& out) {
  if (j.is_null()) {
    if constexpr (IsOptional<T>::value || IsVector<T>::value || IsMap<T>::value) out = T{};
    return {};
  }
  if constexpr (Record<T>) {
    if (!j.is_object()) return typeError(j, key, "object");
    T fresh{};
    if (auto st = fromJson(j, fresh); !st) return st;
    out = std::move(fresh);
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type inner{};
    if (auto st = decodeValue(j, key, inner); !st) return st;
    out = std::move(inner);
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array()) return typeError(j, key, "array");
    T fresh;
    fresh.reserve(j.size());
    for (const auto& e : j) {
      typename T::value_type item{};
      if (auto st = decodeValue(e, key, item); !st) return st;
      fresh.push_back(std::move(item));
    }
    out = std::move(fresh);
  } else if constexpr (IsMap<T>::value) {
    if (!j.is_object()) return typeError(j, key, "object");
    T fresh;
    for (const auto& [k, e] : j.items()) {
      typename T::mapped_type item{};
      if (auto st = decodeValue(e, key, item); !st) return st;
      fresh[k] = std::move(item);
    }
    out = std::move(fresh);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return typeError(j, key, "string");
    out = j.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return typeError(j, key, "bool");
    out = j.get<bool>();
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) return typeError(j, key, "number");
    out = j.get<T>();
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    if (j.is_number_integer() && !j.is_number_unsigned()) {
      out = j.get<std::int64_t>();
    } else if (j.is_number_unsigned() &&
               j.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<T>::max())) {
      out = static_cast<T>(j.get<std::uint64_t>());
    } else {
      return typeError(j, key, "integer");
    }
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    if (!j.is_number_unsigned() || j.get<std::uint64_t>() > std::numeric_limits<T>::max()) {
      return typeError(j, key, "unsigned integer");
    }
    out = static_cast<T>(j.get<std::uint64_t>());
  } else {
    static_assert(sizeof(T) == 0, "no JSON mapping for this field type");
  }
  return {};
}

// The value under key, or null: an exact match first, else one that differs only in case.
const Json* findKey(const Json& obj, std::string_view key);

class Encoder {
 public:
  explicit Encoder(Json& out) : out_(out) {}
  template <class T>
  void operator()(std::string_view key, const T& v, Omit omit) {
    if (omit == kOmitEmpty && isEmptyField(v)) return;
    out_[std::string(key)] = encodeValue(v);
  }

 private:
  template <class T>
  static bool isEmptyField(const T& v) {
    if constexpr (Record<T>) {
      return false;  // a record held by value is always written
    } else {
      return isEmpty(v);
    }
  }
  Json& out_;
};

class Decoder {
 public:
  explicit Decoder(const Json& in) : in_(in) {}
  template <class T>
  void operator()(std::string_view key, T& v, Omit) {
    if (!status_) return;
    if (const Json* j = findKey(in_, key)) status_ = decodeValue(*j, key, v);
  }
  Status status() const { return status_; }

 private:
  const Json& in_;
  Status status_;
};

}  // namespace detail

// Builds the JSON object of a record from its field description.
template <class T, class Describe>
Json encodeRecord(const T& r, Describe describe) {
  Json out = Json::object();
  detail::Encoder enc(out);
  describe(r, enc);
  return out;
}

// Fills a record from a JSON object; a value that is not an object, or a field of the wrong
// type, is an error ("json: cannot unmarshal string into field size of type integer").
template <class T, class Describe>
Status decodeRecord(const Json& j, T& r, Describe describe) {
  if (!j.is_object()) return detail::typeError(j, {}, "object");
  detail::Decoder dec(j);
  describe(r, dec);
  return dec.status();
}

// Decodes a whole JSON text into a record.
template <class T>
Status unmarshal(std::string_view text, T& out) {
  auto j = Parse(text);
  if (!j) return std::move(j).error();
  return fromJson(*j, out);
}

}  // namespace zv::json

// Opens the field description of a record type (used for both directions):
//   ZV_RECORD_FIELDS(KnockReq) { v("code", r.code, kAlways); v("name", r.name, kOmitEmpty); }
#define ZV_RECORD_FIELDS(Type)                        \
  template <class R, class V>                         \
  requires std::same_as<std::remove_const_t<R>, Type> \
  void fields(R& r, V& v)

// Defines toJson/fromJson of a record from its ZV_RECORD_FIELDS description, which must be
// visible at this point.
#define ZV_JSON_RECORD_IMPL(Type)                                                     \
  ::zv::json::Json toJson(const Type& r) {                                            \
    return ::zv::json::encodeRecord(r, [](const Type& x, auto& v) { fields(x, v); }); \
  }                                                                                   \
  ::zv::Status fromJson(const ::zv::json::Json& j, Type& r) {                         \
    return ::zv::json::decodeRecord(j, r, [](Type& x, auto& v) { fields(x, v); });    \
  }
