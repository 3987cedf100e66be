// Capabilities and grants. A capability names what a peer may use on this machine; a grant says
// whether it may: refused ("deny"), left to the owner's live consent ("ask"), given for ever
// ("forever") or for one hour ("until"). Every grant the program stores is made by newGrant, so
// an unknown mode becomes "deny" and an "until" grant always ends 3600 s after it is given.
// Plain values and functions; no state.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace zv::access {

inline constexpr std::string_view kFiles = "files";
inline constexpr std::string_view kDesktop = "desktop";
inline constexpr std::string_view kControl = "control";
inline constexpr std::string_view kProxy = "proxy";
inline constexpr std::string_view kShell = "shell";
inline constexpr std::string_view kChat = "chat";
inline constexpr std::string_view kAdmin = "admin";

// The seven capabilities in the order every listing, loop and table walks them.
inline constexpr std::array<std::string_view, 7> kAllCapabilities = {
    kFiles, kDesktop, kControl, kProxy, kShell, kChat, kAdmin};

bool isCapability(std::string_view name);  // exact, case-sensitive

inline constexpr std::string_view kDeny = "deny";
inline constexpr std::string_view kAsk = "ask";
inline constexpr std::string_view kForever = "forever";
inline constexpr std::string_view kUntil = "until";

// "ask", "forever" and "until" stay; every other text (other cases included) is "deny".
std::string normalizeGrantMode(std::string_view mode);

// Length of an "until" grant.
inline constexpr std::int64_t kUntilGrantSeconds = 3600;

struct AuthGrant {
  std::string mode;
  std::int64_t until = 0;  // unix seconds; only meaningful for "until"

  // In force: "forever", or "until" with 0 < now < until.
  bool live(std::int64_t now) const;

  struct Decision {
    bool allowed = false;
    bool ask = false;
  };
  Decision decide(std::int64_t now) const;

  bool operator==(const AuthGrant&) const = default;
};

// The only way a grant is made: the mode normalised, "until" ending now + 3600 s.
AuthGrant newGrant(std::string_view mode, std::int64_t now);

}  // namespace zv::access
