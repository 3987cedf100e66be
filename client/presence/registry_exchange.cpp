/*
 * Builds the requests a listener sends to the signal and handles what comes back.
 * registerWithSignal makes the request from the facts, exchanges it over the link and passes each
 * part of an accepted reply to its sink; sayGoodbyeToSignal sends the matching unregister without
 * using a reply. ReplyScanner finds where a reply ends as bytes arrive, and decodeReply turns the
 * complete text into a record.
 */
#include "client/presence/registry_exchange.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "core/json/gojson.h"
#include "core/json/record.h"
#include "core/text/space.h"

namespace zv::presence {

std::string requestLine(const wire::RegistryReq& req) { return json::MarshalLine(toJson(req)); }

Result<std::optional<std::size_t>> ReplyScanner::feed(std::string_view data) {
  const auto step = scan_.feed(data);
  // An empty optional means the object is not complete yet and the next bytes should be fed in;
  // the scanner keeps its state between calls. A wrong first character or a reply over the limit
  // is an error.
  switch (step.state) {
    case json::ValueScanner::State::kBadStart:
      return makeError(Errc::kProtocol, "reply is not a JSON object");
    case json::ValueScanner::State::kTooLarge:
      return makeError(Errc::kTooLarge, fmt::format("reply over {} bytes", kMaxReplyBytes));
    case json::ValueScanner::State::kComplete:
      return std::optional<std::size_t>(step.used);
    case json::ValueScanner::State::kMore:
      break;
  }
  return std::optional<std::size_t>();
}

Result<wire::RegistryResp> decodeReply(std::string_view value) {
  auto doc = json::Parse(value);
  if (!doc) return wrap(doc.error(), "decode reply");
  wire::RegistryResp resp;
  // Valid JSON can still fail to fit the record; both failures get the same prefix.
  if (auto st = fromJson(*doc, resp); !st) return wrap(st.error(), "decode reply");
  return resp;
}

wire::RegistryReq buildRegisterRequest(const RegisterFacts& f) {
  wire::RegistryReq req;
  req.cmd = "register";
  req.tenant = f.tenant;
  req.app = std::string(kAppName);
  std::unordered_set<std::string> seen;
  // Host addresses come first and a repeat is dropped: host {A, B} with circuit {B, C} advertises
  // A, B, C.
  for (const auto* list : {&f.hostAddrs, &f.circuitAddrs}) {
    for (const auto& a : *list) {
      if (seen.insert(a).second) req.addrs.push_back(a);
    }
  }
  std::string name(text::trimAsciiSpace(f.machineName));
  // The system's name is looked up only when the configured one is blank. With neither, the
  // hostname is sent empty.
  if (name.empty() && f.systemHostName) name = f.systemHostName();
  req.hostname = std::move(name);
  req.room = f.room;
  req.os = f.os;
  req.adminToken = f.adminToken;
  req.shareToken = f.shareToken;
  req.relayRtt = f.relayRtt;
  req.relayLeg = f.relayLeg;
  req.cards = f.cards;
  req.boxPub = f.boxPub;
  req.boxSig = f.boxSig;
  req.assertion = f.assertion;
  return req;
}

wire::RegistryReq buildUnregisterRequest(std::string tenant) {
  wire::RegistryReq req;
  req.cmd = "unregister";
  req.tenant = std::move(tenant);
  req.app = std::string(kAppName);
  return req;
}

Result<wire::RegistryResp> registerWithSignal(RegistryLink& link, const PeerAddrs& signal,
                                              const RegisterFacts& facts,
                                              const RegisterSinks& sinks, const LogHook& log) {
  const auto req = buildRegisterRequest(facts);
  auto resp = link.exchange(signal, req, kRegistryLimit, false);
  if (!resp) return resp.error();
  // The version is noted before ok is checked, so a refusal reports it too.
  if (sinks.noteSignalVersion) sinks.noteSignalVersion(resp->signalVersion);
  if (!resp->ok) {
    // A refusal without a reason still gets a readable text in the log and the status line.
    return makeError(Errc::kDenied,
                     resp->err.empty() ? std::string(kRefusedWithoutReason) : resp->err);
  }
  // This sink and the two mail sinks are called only when the reply has something for them, so
  // they never see an empty list. An unset sink is skipped.
  if (!resp->cardsTaken.empty() && sinks.replaceTakenCards)
    sinks.replaceTakenCards(resp->cardsTaken);
  if (!resp->mail.empty() && sinks.fileMailedKnocks) sinks.fileMailedKnocks(resp->mail);
  if (!resp->chatMail.empty() && sinks.collectChatMail) sinks.collectChatMail(resp->chatMail);
  // The roster is replaced whenever an assertion went out, also by an empty one.
  if (req.assertion && sinks.putRoster) sinks.putRoster(resp->roster);
  if (log) {
    // The first number is counted after duplicates are dropped, the second before: host {A, B}
    // with circuit {B, C} logs 3 addrs, 2 via relay.
    log(fmt::format("[listener] registered with signal ({} addrs advertised, {} via relay)",
                    req.addrs.size(), facts.circuitAddrs.size()));
  }
  return resp;
}

void sayGoodbyeToSignal(RegistryLink& link, const PeerAddrs& signal, const std::string& tenant,
                        const LogHook& log) {
  // A failed send ends here without a log line or an error, since the process is stopping either
  // way.
  if (!link.sendIgnoringReply(signal, buildUnregisterRequest(tenant), kGoodbyeLimit, true)) return;
  if (log) log("[listener] told the signal this machine is stopping");
}

}  // namespace zv::presence
