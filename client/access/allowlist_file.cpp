/*
 * Turns a list of users into indented JSON and back. Encoding sorts by user id and builds one
 * object per user, leaving out optional fields that are unset. Decoding hands each array entry to
 * readUser, which passes every key it knows to a reader for that type. Readers report a wrong type
 * as a Status, and the first such error ends the whole decode. Nothing is kept between calls, and
 * reading or writing the file itself is left to the caller.
 */
#include "client/access/allowlist_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "client/access/text_util.h"
#include "core/json/gojson.h"

namespace zv::access {

namespace {
using json::Json;

// The mode is written even when it is empty, so a grant object has that key in every case.
Json grantJson(const AuthGrant& g) {
  Json j = Json::object();
  j["mode"] = g.mode;
  json::putOmitEmpty(j, "until", g.until);
  return j;
}

Json userJson(const AuthUser& u) {
  Json j = Json::object();
  j["user_id"] = u.userId;
  json::putOmitEmpty(j, "label", u.label);
  json::putOmitEmpty(j, "added", u.added);
  json::putOmitEmpty(j, "expires", u.expires);
  json::putOmitEmpty(j, "via", u.via);
  json::putOmitEmpty(j, "via_seen", u.viaSeen);
  json::putOmitEmpty(j, "kind", u.kind);
  json::putOmitEmpty(j, "last_ip", u.lastIp);
  json::putOmitEmpty(j, "last_seen", u.lastSeen);
  json::putOmitEmpty(j, "visits", u.visits);
  // The user holds pass as JSON text, so it is parsed and nested as an object instead of being
  // written as a quoted string. Text that does not parse, or is not an object, is left out without
  // an error.
  if (!u.pass.empty()) {
    if (auto pass = json::Parse(u.pass); pass && pass->is_object()) j["pass"] = std::move(*pass);
  }
  json::putOmitEmpty(j, "control", u.control);
  json::putOmitEmpty(j, "proxy", u.proxy);
  json::putOmitEmpty(j, "shell", u.shell);
  // Tests whether a value is present, not whether it is true: an explicit false is written, so it
  // stays distinct from "never set" after a reload. The same goes for desktop.
  if (u.files) j["files"] = *u.files;
  if (!u.grants.empty()) {
    Json g = Json::object();
    for (const auto& [cap, grant] : u.grants) g[cap] = grantJson(grant);  // sorted by name
    j["grants"] = std::move(g);
  }
  if (u.desktop) j["desktop"] = *u.desktop;
  // A scope that is set but has nothing in it is still written as an object, and readScope turns
  // that back into a set scope.
  if (u.scope) {
    Json s = Json::object();
    json::putOmitEmpty(s, "root", u.scope->root);
    json::putOmitEmpty(s, "write", u.scope->write);
    j["scope"] = std::move(s);
  }
  return j;
}

// Field readers. A JSON null leaves the field as it is; a value of the wrong type is an error.
Status readString(const Json& v, std::string_view key, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return makeError(Errc::kInvalid, fmt::format("{} is not a string", key));
  out = v.get<std::string>();
  return {};
}

Status readInt(const Json& v, std::string_view key, std::int64_t& out) {
  if (v.is_null()) return {};
  // Unsigned values are kept out of this branch so that the range check below sees them:
  // 9223372036854775807 is accepted, and one more is an error instead of wrapping to a negative
  // number.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<std::int64_t>();
    return {};
  }
  if (v.is_number_unsigned() &&
      v.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    out = std::int64_t(v.get<std::uint64_t>());
    return {};
  }
  return makeError(Errc::kInvalid, fmt::format("{} is not a whole number", key));
}

Status readBool(const Json& v, std::string_view key, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean())
    return makeError(Errc::kInvalid, fmt::format("{} is not true or false", key));
  out = v.get<bool>();
  return {};
}

Status readOptBool(const Json& v, std::string_view key, std::optional<bool>& out) {
  if (v.is_null()) return {};
  // Read into a local first, so out receives a value only once the type has proved right.
  bool b = false;
  ZV_TRY_STATUS(readBool(v, key, b));
  out = b;
  return {};
}

// An error partway leaves the grants read so far in out. That does no harm because decodeAllowlist
// then drops the whole result.
Status readGrants(const Json& v, AuthUser::GrantMap& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return makeError(Errc::kInvalid, "grants is not an object");
  for (const auto& [cap, g] : v.items()) {
    // Unlike a null field, a null grant does have an effect: the capability is set to an empty
    // grant.
    if (g.is_null()) {
      out[cap] = AuthGrant{};
      continue;
    }
    if (!g.is_object()) return makeError(Errc::kInvalid, "grant " + cap + " is not an object");
    // Starts from what is already there, so if "grants" and "Grants" both occur, the later one
    // overrides field by field. For a new capability the lookup creates a default grant.
    AuthGrant grant = out[cap];
    for (const auto& [key, field] : g.items()) {
      auto k = detail::toLowerAscii(key);
      if (k == "mode") {
        ZV_TRY_STATUS(readString(field, "grant mode", grant.mode));
      } else if (k == "until") {
        ZV_TRY_STATUS(readInt(field, "grant until", grant.until));
      }
    }
    out[cap] = std::move(grant);
  }
  return {};
}

Status readScope(const Json& v, std::optional<FileScope>& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return makeError(Errc::kInvalid, "scope is not an object");
  // Works on a copy, so a bad field leaves the earlier scope as it was.
  FileScope s = out.value_or(FileScope{});
  for (const auto& [key, field] : v.items()) {
    auto k = detail::toLowerAscii(key);
    if (k == "root") {
      ZV_TRY_STATUS(readString(field, "scope root", s.root));
    } else if (k == "write") {
      ZV_TRY_STATUS(readString(field, "scope write", s.write));
    }
  }
  out = std::move(s);
  return {};
}

// A null entry leaves the user without an id, and decodeAllowlist then skips it.
Status readUser(const Json& j, AuthUser& u) {
  if (j.is_null()) return {};
  if (!j.is_object()) return makeError(Errc::kInvalid, "not an object");
  // Keys are matched without regard to case; unknown keys are ignored.
  for (const auto& [key, v] : j.items()) {
    auto k = detail::toLowerAscii(key);
    if (k == "user_id") {
      ZV_TRY_STATUS(readString(v, k, u.userId));
    } else if (k == "label") {
      ZV_TRY_STATUS(readString(v, k, u.label));
    } else if (k == "added") {
      ZV_TRY_STATUS(readString(v, k, u.added));
    } else if (k == "expires") {
      ZV_TRY_STATUS(readInt(v, k, u.expires));
    } else if (k == "via") {
      ZV_TRY_STATUS(readString(v, k, u.via));
    } else if (k == "via_seen") {
      ZV_TRY_STATUS(readInt(v, k, u.viaSeen));
    } else if (k == "kind") {
      ZV_TRY_STATUS(readString(v, k, u.kind));
    } else if (k == "last_ip") {
      ZV_TRY_STATUS(readString(v, k, u.lastIp));
    } else if (k == "last_seen") {
      ZV_TRY_STATUS(readInt(v, k, u.lastSeen));
    } else if (k == "visits") {
      ZV_TRY_STATUS(readInt(v, k, u.visits));
    } else if (k == "pass") {
      // Handled here because pass has no reader of its own: null leaves it alone, as elsewhere,
      // and an object is stored as text for userJson to parse again.
      if (v.is_null()) continue;
      if (!v.is_object()) return makeError(Errc::kInvalid, "pass is not an object");
      u.pass = json::Marshal(v);
    } else if (k == "control") {
      ZV_TRY_STATUS(readBool(v, k, u.control));
    } else if (k == "proxy") {
      ZV_TRY_STATUS(readBool(v, k, u.proxy));
    } else if (k == "shell") {
      ZV_TRY_STATUS(readBool(v, k, u.shell));
    } else if (k == "files") {
      ZV_TRY_STATUS(readOptBool(v, k, u.files));
    } else if (k == "grants") {
      ZV_TRY_STATUS(readGrants(v, u.grants));
    } else if (k == "desktop") {
      ZV_TRY_STATUS(readOptBool(v, k, u.desktop));
    } else if (k == "scope") {
      ZV_TRY_STATUS(readScope(v, u.scope));
    }
  }
  return {};
}
}  // namespace

// Takes the list by value, so sorting does not disturb the caller's order. The sort is stable
// because order matters between equal ids: on decoding, the last one wins.
std::string encodeAllowlist(std::vector<AuthUser> users) {
  std::stable_sort(users.begin(), users.end(),
                   [](const AuthUser& a, const AuthUser& b) { return a.userId < b.userId; });
  Json list = Json::array();
  for (const auto& u : users) list.push_back(userJson(u));
  return json::MarshalIndent(list);
}

Result<std::vector<AuthUser>> decodeAllowlist(std::string_view bytes) {
  auto parsed = json::Parse(bytes);
  if (!parsed) return wrap(parsed.error(), "not JSON");
  const Json& list = *parsed;
  if (list.is_null()) return std::vector<AuthUser>{};
  if (!list.is_array()) return makeError(Errc::kInvalid, "not a JSON list of users");
  std::vector<AuthUser> out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    AuthUser u;
    // One bad entry fails the whole list, so a damaged file is not mistaken for a shorter one. The
    // number in the message counts from 1.
    if (auto st = readUser(list[i], u); !st) {
      return wrap(st.error(), fmt::format("entry {}", i + 1));
    }
    if (u.userId.empty()) continue;
    // A repeated id replaces the earlier entry whole, with no merging of fields, but keeps its
    // place: entries a, b and a again give the second a, then b.
    auto same = std::find_if(out.begin(), out.end(),
                             [&](const AuthUser& e) { return e.userId == u.userId; });
    if (same != out.end()) {
      *same = std::move(u);
    } else {
      out.push_back(std::move(u));
    }
  }
  return out;
}

}  // namespace zv::access
