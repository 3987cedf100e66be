// The JSON value type of the system, declared without the full nlohmann header, and the
// declaration macro for record mappings (see core/json/record.h).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "core/base/result.h"

namespace zv::json {
using Json = nlohmann::ordered_json;
}  // namespace zv::json

// Declares the JSON mapping of a record type inside its namespace.
#define ZV_JSON_RECORD(Type)              \
  ::zv::json::Json toJson(const Type& r); \
  ::zv::Status fromJson(const ::zv::json::Json& j, Type& r)
