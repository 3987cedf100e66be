// One allowlist entry: a user (the base58 peer id of a device's identity), what it may use
// here and the facts kept about it. Grants come from the explicit "grants" map when it names a
// capability, else from the legacy flags ("chat" reads "forever", "files" and "admin" "deny").
// Plain value; the manager guards the entries it holds.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "client/access/file_scope.h"
#include "client/access/grants.h"

namespace zv::access {

struct AuthUser {
  std::string userId;
  std::string label;
  std::string added;         // RFC 3339, local time with offset
  std::int64_t expires = 0;  // unix seconds; 0 = never
  std::string via;
  std::int64_t viaSeen = 0;
  std::string kind;
  std::string lastIp;
  std::int64_t lastSeen = 0;
  std::int64_t visits = 0;
  std::string pass;  // the guest-page password record as compact JSON, kept unchanged; "" = none
  bool control = false;
  bool proxy = false;
  bool shell = false;
  std::optional<bool> files;
  using GrantMap = std::map<std::string, AuthGrant, std::less<>>;
  GrantMap grants;  // explicit grants; empty = none
  std::optional<bool> desktop;
  std::optional<FileScope> scope;

  bool expired(std::int64_t now) const { return expires != 0 && now >= expires; }
  bool FilesAllowed() const { return files.value_or(true); }
  bool DesktopAllowed() const { return desktop.value_or(control); }

  // The seven effective grants in capability order.
  std::array<std::pair<std::string_view, AuthGrant>, 7> grantsOf() const;
  // A name outside the seven gives the empty grant, which no decision accepts.
  AuthGrant grantFor(std::string_view capability) const;
  // (root, write): no scope is ("", "read").
  FileScope fileScopeOf() const;

  bool operator==(const AuthUser&) const = default;
};

// The short form of an id for labels and log lines: the id itself up to 12 characters, else
// "…" and its last 10 characters.
std::string shortId(std::string_view id);

}  // namespace zv::access
