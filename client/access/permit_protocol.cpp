#include "client/access/permit_protocol.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <mutex>

#include "client/access/access_log.h"
#include "client/access/auth_user.h"
#include "client/access/grants.h"
#include "core/json/gojson.h"
#include "core/text/space.h"

namespace zv::access {

namespace {

using json::Json;

constexpr std::string_view kNotGrantedText = "that machine has not granted you this";

// One UTF-8 character at s[i]: its code point (U+FFFD for a bad byte) and its length.
std::pair<char32_t, std::size_t> decodeUtf8(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = b0 >= 0xF0 && b0 < 0xF5 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 && b0 < 0xE0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) return {0xFFFD, 1};
  char32_t cp = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return {0xFFFD, 1};
  }
  return {cp, len};
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

Json stateJson(const PermitState& s) {
  Json j = Json::object();
  j["offered"] = s.offered;
  j["permitted"] = s.permitted;
  j["can_request"] = s.canRequest;
  json::putOmitEmpty(j, "mode", s.mode);
  json::putOmitEmpty(j, "reason", s.reason);
  return j;
}

template <class T>
bool field(const Json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
  } else {
    if (!it->is_string()) return false;
  }
  out = it->template get<T>();
  return true;
}

PermitResponse errorAnswer(std::string message) {
  return PermitResponse::error(std::move(message));
}

}  // namespace

std::string encodePermitRequest(const PermitRequest& r) {
  Json j = Json::object();
  j["op"] = r.op;
  json::putOmitEmpty(j, "capability", r.capability);
  json::putOmitEmpty(j, "note", r.note);
  return json::MarshalLine(j);
}

Result<PermitRequest> decodePermitRequest(std::string_view text) {
  auto j = json::Parse(text);
  PermitRequest r;
  if (!j || !j->is_object() || !field(*j, "op", r.op) || !field(*j, "capability", r.capability) ||
      !field(*j, "note", r.note)) {
    return makeError(Errc::kProtocol, "bad permit request");
  }
  return r;
}

std::string encodePermitResponse(const PermitResponse& r) {
  Json j = Json::object();
  j["status"] = r.status;
  json::putOmitEmpty(j, "message", r.message);
  if (!r.caps.empty()) {
    Json caps = Json::object();
    for (auto cap : kAllCapabilities) {
      if (auto it = r.caps.find(std::string(cap)); it != r.caps.end()) {
        caps[std::string(cap)] = stateJson(it->second);
      }
    }
    for (const auto& [name, st] : r.caps) {
      if (!isCapability(name)) caps[name] = stateJson(st);
    }
    j["caps"] = std::move(caps);
  }
  json::putOmitEmpty(j, "granted", r.granted);
  return json::MarshalLine(j);
}

Result<PermitResponse> decodePermitResponse(std::string_view text) {
  auto j = json::Parse(text);
  PermitResponse r;
  auto bad = [] { return makeError(Errc::kProtocol, "bad permit response"); };
  if (!j || !j->is_object() || !field(*j, "status", r.status) || !field(*j, "message", r.message) ||
      !field(*j, "granted", r.granted)) {
    return bad();
  }
  if (auto it = j->find("caps"); it != j->end() && !it->is_null()) {
    if (!it->is_object()) return bad();
    for (const auto& [name, v] : it->items()) {
      PermitState s;
      if (!v.is_object() || !field(v, "offered", s.offered) ||
          !field(v, "permitted", s.permitted) || !field(v, "can_request", s.canRequest) ||
          !field(v, "mode", s.mode) || !field(v, "reason", s.reason)) {
        return bad();
      }
      r.caps[name] = std::move(s);
    }
  }
  return r;
}

bool terminalSupportedHere() {
  const int fd = posix_openpt(O_RDWR | O_NOCTTY);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::string cleanPermitNote(std::string_view note) {
  std::string kept;
  for (std::size_t i = 0; i < note.size() && kept.size() <= 800;) {
    auto [cp, len] = decodeUtf8(note, i);
    i += len;
    if (cp == '\n' || cp == '\r' || cp == '\t') {
      kept.push_back(' ');
    } else if (cp < 32 || cp == 127) {
      continue;
    } else {
      appendUtf8(kept, cp);
    }
  }
  // Words joined by single spaces; count characters as we go.
  std::string out;
  std::size_t chars = 0, cutAt = std::string::npos;
  bool pendingSpace = false;
  for (std::size_t i = 0; i < kept.size();) {
    auto [cp, len] = decodeUtf8(kept, i);
    if (text::isUnicodeSpace(cp)) {
      pendingSpace = !out.empty();
    } else {
      if (pendingSpace) {
        if (chars == 200) cutAt = out.size();
        out.push_back(' ');
        ++chars;
        pendingSpace = false;
      }
      if (chars == 200 && cutAt == std::string::npos) cutAt = out.size();
      out.append(kept, i, len);
      ++chars;
    }
    i += len;
  }
  if (chars > 200) {
    out.resize(cutAt);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    out += "\u2026";
  }
  return out;
}

PermitService::PermitService(Deps deps) : deps_(std::move(deps)) {}

void PermitService::setPermitHook(PermitHook hook) {
  std::unique_lock lock(hookMu_);
  hook_ = std::move(hook);
}

PermitHook PermitService::permitHookFn() const {
  std::shared_lock lock(hookMu_);
  return hook_;
}

void PermitService::log(const std::string& line) const {
  if (deps_.log) {
    deps_.log(line);
  } else {
    detail::logLine(line);
  }
}

std::optional<std::string> PermitService::offeredWith(const OfferFacts& f,
                                                      std::string_view cap) const {
  if (deps_.offered) {
    auto [offered, reason] = deps_.offered(cap);
    if (offered) return std::nullopt;
    return reason;
  }
  if (f.featureEnabled && !f.featureEnabled(cap)) return "that machine does not offer this";
  if (cap == kProxy) {
    if (!f.proxyOn) return "that machine is not proxying";
    if (!f.proxyProfileOn) return "that machine has no proxy profile switched on";
  } else if (cap == kShell) {
    if (!f.terminalOn) return "the terminal is off on that machine";
    if (!f.terminalSupported) return "that machine has no terminal support";
  } else if (cap == kAdmin) {
    if (!f.adminPublished) return "that machine is not published for remote management";
  } else if (cap == kFiles) {
    if (!f.filesOn) return "the file service is switched off on that machine";
  } else if (cap == kControl || cap == kDesktop) {
    if (!f.controlOn) return "remote control is off on that machine";
    if (!(cap == kControl ? f.rdpTarget : f.vncTarget)) {
      return "that machine has not opened this desktop";
    }
  } else if (cap == kChat) {
    if (f.chatOff) return "that machine is not accepting messages";
  }
  return std::nullopt;
}

bool PermitService::requestableWith(const OfferFacts& f, const PermitHook& hook,
                                    std::string_view cap) const {
  if (cap == kChat || cap == kFiles) return static_cast<bool>(hook);
  if (cap == kProxy) return f.proxyConsent;
  if (cap == kShell) return f.shellConsent;
  if (cap == kControl || cap == kDesktop) return f.controlConsent;
  return false;
}

PermitState PermitService::standingWith(const OfferFacts& f, const PermitHook& hook,
                                        std::string_view userId, std::string_view cap) const {
  PermitState s;
  auto notOffered = offeredWith(f, cap);
  const AuthGrant g = deps_.manager->UserGrant(userId, cap);
  s.mode = g.mode;
  if (notOffered) {
    s.reason = *notOffered;
    return s;
  }
  s.offered = true;
  const std::int64_t now = unixSeconds(deps_.manager->now());
  s.permitted =
      g.mode == kAsk || g.mode == kForever || (g.mode == kUntil && g.until > 0 && g.until > now);
  if (!s.permitted) {
    s.canRequest = requestableWith(f, hook, cap);
    s.reason = std::string(kNotGrantedText);
  }
  return s;
}

std::optional<std::string> PermitService::capabilityOffered(std::string_view cap) const {
  return offeredWith(deps_.facts ? deps_.facts() : OfferFacts{}, cap);
}

bool PermitService::capabilityRequestable(std::string_view cap) const {
  return requestableWith(deps_.facts ? deps_.facts() : OfferFacts{}, permitHookFn(), cap);
}

PermitState PermitService::capabilityStanding(std::string_view userId, std::string_view cap) const {
  return standingWith(deps_.facts ? deps_.facts() : OfferFacts{}, permitHookFn(), userId, cap);
}

std::optional<PermitResponse> PermitService::rejectConn(std::string_view connPeer) const {
  if (deps_.manager->connAllowed(connPeer)) return std::nullopt;
  return errorAnswer("unauthorized: pair or get approved first");
}

PermitResponse PermitService::answer(std::string_view connPeer,
                                     std::string_view requestText) const {
  AuthManager& m = *deps_.manager;
  if (auto refusal = rejectConn(connPeer)) return *refusal;
  auto req = decodePermitRequest(requestText);
  if (!req) return errorAnswer("could not read the request");
  const std::string userId = m.UserIDForConn(connPeer);
  const OfferFacts facts = deps_.facts ? deps_.facts() : OfferFacts{};
  const PermitHook hook = permitHookFn();

  if (req->op != "request") {
    PermitResponse r = PermitResponse::ok();
    for (auto cap : kAllCapabilities) {
      r.caps[std::string(cap)] = standingWith(facts, hook, userId, cap);
    }
    return r;
  }
  const std::string cap(text::trimAsciiSpace(req->capability));
  if (!isCapability(cap)) return errorAnswer("unknown capability");
  const PermitState st = standingWith(facts, hook, userId, cap);
  if (!st.offered) return errorAnswer(st.reason);
  if (st.permitted) return PermitResponse::ok({}, true);
  if (!hook) return errorAnswer("nobody is available to approve this on that machine");
  // What the listing says cannot be asked for is refused here too, instead of being put
  // before the owner ("admin", or a capability whose service has nobody to ask).
  if (!st.canRequest) return errorAnswer("cannot request");

  std::string label = m.LabelForConn(connPeer);
  if (label.empty()) label = shortId(userId);
  const std::string note = cleanPermitNote(req->note);
  log(fmt::format("[permit] {} is asking for {}", label, cap));
  const bool granted = hook(userId, label, cap, note);
  const std::map<std::string, std::string> fields = {
      {"user", shortId(userId)}, {"what", cap}, {"note", note}};
  if (!granted) {
    if (deps_.event) {
      deps_.event({"listener", "permit", "refused", "standing permission refused", fields});
    }
    return PermitResponse::ok("the owner of that machine did not grant it");
  }
  if (!m.SetUserGrant(userId, cap, kForever)) {
    return errorAnswer("granted, but this peer is not on the allowlist to record it against");
  }
  log(fmt::format("[permit] {} granted {} to {}", "the owner", cap, label));
  if (deps_.event) {
    deps_.event({"listener", "permit", "granted", "standing permission granted", fields});
  }
  return PermitResponse::ok({}, true);
}

}  // namespace zv::access
