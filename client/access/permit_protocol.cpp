/*
 * Turns permission requests and answers into JSON lines and back, and decides each request.
 * answer() checks the peer, decodes the text, then either lists the fixed set of capabilities or
 * settles one request, handing back a question when the owner has to decide; answerOwner() takes
 * that question with the decision and records a yes. Listings and requests both go through
 * standingWith, so they agree. The facts and the owner switch are read once per call and passed
 * down, so one listing is judged by the same facts throughout.
 */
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
#include "core/text/utf8.h"

namespace zv::access {

namespace {

using json::Json;

constexpr std::string_view kNotGrantedText = "that machine has not granted you this";

// One UTF-8 character at s[i]; a bad byte reads as U+FFFD and is one byte long.
text::Utf8Char charAt(std::string_view s, std::size_t i) {
  const auto c = text::decodeUtf8(s, i);
  return c.len == 0 ? text::Utf8Char{0xFFFD, 1} : c;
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

// Reads one optional member: a missing or null key keeps the default in out and still succeeds, so
// {} decodes as a request with an empty op. A value of the wrong type fails instead of being
// converted, as in {"op":3}. T is bool or std::string; any type but bool is tested as a string.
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
    // The map iterates by name, which would put admin first; walking kAllCapabilities writes the
    // known names in their fixed order.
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
  // A response without caps is valid, as errors carry none, but one malformed entry rejects the
  // whole response.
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
  // Opening and closing a pty master is the whole test. O_NOCTTY keeps it from becoming the
  // controlling terminal of this process.
  const int fd = posix_openpt(O_RDWR | O_NOCTTY);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Works in two passes: the first turns tabs and line ends into blanks, drops other control
// characters and bounds the work; the second joins the words and finds the cut.
std::string cleanPermitNote(std::string_view note) {
  std::string kept;
  // The bound is tested before each character, so kept can end a few bytes past 800. 200
  // characters of 4 bytes, the longest in UTF-8, still fit.
  for (std::size_t i = 0; i < note.size() && kept.size() <= 800;) {
    auto [cp, len] = charAt(note, i);
    i += len;
    if (cp == '\n' || cp == '\r' || cp == '\t') {
      kept.push_back(' ');
    } else if (cp < 32 || cp == 127) {
      continue;
    } else {
      text::appendUtf8(kept, cp);
    }
  }
  // Words joined by single spaces; count characters as we go.
  std::string out;
  std::size_t chars = 0, cutAt = std::string::npos;
  bool pendingSpace = false;
  for (std::size_t i = 0; i < kept.size();) {
    auto [cp, len] = charAt(kept, i);
    if (text::isUnicodeSpace(cp)) {
      // A run of blanks is just remembered here and written before the next word, so leading and
      // trailing blanks vanish.
      pendingSpace = !out.empty();
    } else {
      if (pendingSpace) {
        // cutAt keeps the byte length of out when the 201st character is due, be it this blank or
        // the character below; it is a byte offset because "é" is one character but two bytes. A
        // note of exactly 200 characters leaves it unset and unused.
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
    // 199 x's, a blank and "yz" count 202 characters: the cut keeps 200, and the blank now at the
    // end goes before the ellipsis is added.
    out.resize(cutAt);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    out += "\u2026";
  }
  return out;
}

PermitService::PermitService(Deps deps) : deps_(std::move(deps)) {}

void PermitService::log(const std::string& line) const {
  if (deps_.log) {
    deps_.log(line);
  } else {
    detail::logLine(line);
  }
}

// Gives nullopt when offered, else the first reason that applies, so the order of the tests
// decides what the peer reads: a feature switched off hides whether its service runs. A
// deps_.offered callback takes over completely and the facts are not consulted.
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
    // control needs the rdp target and desktop the vnc one: with just vncTarget set, desktop is
    // offered and control is not.
    if (!(cap == kControl ? f.rdpTarget : f.vncTarget)) {
      return "that machine has not opened this desktop";
    }
  } else if (cap == kChat) {
    if (f.chatOff) return "that machine is not accepting messages";
  }
  return std::nullopt;
}

// Chat and files depend on the owner switch; proxy, shell, control and desktop depend on their
// consent flag alone, so answer() tests the owner switch itself as well. admin reaches the final
// false.
bool PermitService::requestableWith(const OfferFacts& f, bool ownerAsks,
                                    std::string_view cap) const {
  if (cap == kChat || cap == kFiles) return ownerAsks;
  if (cap == kProxy) return f.proxyConsent;
  if (cap == kShell) return f.shellConsent;
  if (cap == kControl || cap == kDesktop) return f.controlConsent;
  return false;
}

PermitState PermitService::standingWith(const OfferFacts& f, bool ownerAsks,
                                        std::string_view userId, std::string_view cap) const {
  PermitState s;
  auto notOffered = offeredWith(f, cap);
  const AuthGrant g = deps_.manager->UserGrant(userId, cap);
  // Set before the offer test, so a listing still shows the grant of a capability that is off at
  // present.
  s.mode = g.mode;
  if (notOffered) {
    s.reason = *notOffered;
    return s;
  }
  s.offered = true;
  const std::int64_t now = unixSeconds(deps_.manager->now());
  // "ask" counts as permitted here. An "until" grant ends in the second it names: until =
  // 1799999999 has lapsed at now = 1800000000, and equal values count as lapsed too.
  s.permitted =
      g.mode == kAsk || g.mode == kForever || (g.mode == kUntil && g.until > 0 && g.until > now);
  if (!s.permitted) {
    s.canRequest = requestableWith(f, ownerAsks, cap);
    s.reason = std::string(kNotGrantedText);
  }
  return s;
}

// With neither callback set, a default OfferFacts applies: the service switches are off, but chat
// is offered because chatOff is false.
std::optional<std::string> PermitService::capabilityOffered(std::string_view cap) const {
  return offeredWith(deps_.facts ? deps_.facts() : OfferFacts{}, cap);
}

bool PermitService::capabilityRequestable(std::string_view cap) const {
  return requestableWith(deps_.facts ? deps_.facts() : OfferFacts{}, ownerAsks(), cap);
}

PermitState PermitService::capabilityStanding(std::string_view userId, std::string_view cap) const {
  return standingWith(deps_.facts ? deps_.facts() : OfferFacts{}, ownerAsks(), userId, cap);
}

std::optional<PermitResponse> PermitService::rejectConn(std::string_view connPeer) const {
  if (deps_.manager->connAllowed(connPeer)) return std::nullopt;
  return errorAnswer("unauthorized: pair or get approved first");
}

PermitStep PermitService::answer(std::string_view connPeer, std::string_view requestText) const {
  AuthManager& m = *deps_.manager;
  // Comes before decoding, so a refused peer gets the same answer whatever it sent.
  if (auto refusal = rejectConn(connPeer)) return {*refusal, {}};
  auto req = decodePermitRequest(requestText);
  if (!req) return {errorAnswer("could not read the request"), {}};
  const std::string userId = m.UserIDForConn(connPeer);
  const OfferFacts facts = deps_.facts ? deps_.facts() : OfferFacts{};
  const bool asks = ownerAsks();

  // Any op but "request", an empty one included, asks for the listing; capability and note are
  // then ignored.
  if (req->op != "request") {
    PermitResponse r = PermitResponse::ok();
    for (auto cap : kAllCapabilities) {
      r.caps[std::string(cap)] = standingWith(facts, asks, userId, cap);
    }
    return {r, {}};
  }
  const std::string cap(text::trimAsciiSpace(req->capability));
  if (!isCapability(cap)) return {errorAnswer("unknown capability"), {}};
  const PermitState st = standingWith(facts, asks, userId, cap);
  if (!st.offered) return {errorAnswer(st.reason), {}};
  if (st.permitted) return {PermitResponse::ok({}, true), {}};
  if (!asks) return {errorAnswer("nobody is available to approve this on that machine"), {}};
  // What the listing says cannot be asked for is refused here too, instead of being put
  // before the owner ("admin", or a capability whose service has nobody to ask).
  if (!st.canRequest) return {errorAnswer("cannot request"), {}};

  std::string label = m.LabelForConn(connPeer);
  if (label.empty()) label = shortId(userId);
  log(fmt::format("[permit] {} is asking for {}", label, cap));
  return {std::nullopt, {userId, label, cap, cleanPermitNote(req->note)}};
}

// A no leaves the allowlist as it is and is still an "ok" status with a message, so the peer has
// to read granted, not status, to learn the outcome.
PermitResponse PermitService::answerOwner(const PermitAsk& ask, bool granted,
                                          const std::function<void(const Status&)>& stored) const {
  const std::map<std::string, std::string> fields = {
      {"user", shortId(ask.userId)}, {"what", ask.capability}, {"note", ask.note}};
  if (!granted) {
    if (deps_.event) {
      deps_.event({"listener", "permit", "refused", "standing permission refused", fields});
    }
    return PermitResponse::ok("the owner of that machine did not grant it");
  }
  auto kept = deps_.manager->SetUserGrant(ask.userId, ask.capability, kForever);
  // Called before the branches below, so success and both kinds of failure reach it.
  if (stored) stored(kept);
  if (!kept && kept.error().kind == Errc::kNotFound) {
    return errorAnswer("granted, but this peer is not on the allowlist to record it against");
  }
  if (!kept) {
    log(fmt::format("[permit] the owner granted {} to {}, but it could not be saved: {}",
                    ask.capability, ask.label, kept.error().text));
    return errorAnswer("this machine could not save the grant; ask again later");
  }
  log(fmt::format("[permit] {} granted {} to {}", "the owner", ask.capability, ask.label));
  if (deps_.event) {
    deps_.event({"listener", "permit", "granted", "standing permission granted", fields});
  }
  return PermitResponse::ok({}, true);
}

}  // namespace zv::access
