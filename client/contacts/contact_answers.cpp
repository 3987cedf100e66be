/*
 * Turns the contact requests of the local API into calls on Contacts and their results into JSON.
 * Codes pasted for resolving or knocking are cleaned first, and an empty result is answered
 * without asking the signal. cardsAnswer and knocksAnswer act first and, on success, return the
 * current lists, so the caller needs no second request. knockAnswer also decides whether a request
 * goes into the outbox.
 */
#include "client/contacts/contact_answers.h"

#include <fmt/format.h>

#include "client/access/pasted_code.h"
#include "client/contacts/card_code.h"
#include "core/json/gojson.h"
#include "core/json/record.h"
#include "core/proclog/proclog.h"
#include "core/text/space.h"

namespace zv::contacts {
namespace {

using json::Json;

Json errorAnswer(std::string_view text) {
  Json j = Json::object();
  j["error"] = text;
  return j;
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// The code of a pasted text; a paste that lost more than its blanks is noted in the log.
std::string typedCode(Contacts& c, std::string_view pasted) {
  std::string code = cleanTypedCardCode(pasted);
  access::noteSanitized("contact code", pasted, code, [&c](std::string_view line) { c.log(line); });
  return code;
}

template <class T>
Json listJson(const std::vector<T>& rows) {
  Json a = Json::array();
  for (const auto& r : rows) a.push_back(toJson(r));
  return a;
}

}  // namespace

json::Json cardsAnswer(Contacts& c, std::string_view method, std::string_view code,
                       std::string_view label) {
  CardStore* cards = c.cards();
  // There is no store when contacts were started without a state directory; whatever the method,
  // the answer is then this one and nothing changes.
  if (cards == nullptr) {
    Json j = Json::object();
    j["cards"] = Json::array();
    j["max"] = kMaxCards;
    j["enabled"] = false;
    return j;
  }
  const std::string wanted = normalizeCardCode(code);
  const std::string trimmedLabel(text::trimSpace(label));
  // POST mints when no code is given and relabels when one is. A code made only of separators,
  // such as "--", normalises to empty and so mints too.
  if (method == "POST" && wanted.empty()) {
    auto made = cards->mint(c.accountEmail(), trimmedLabel, c.nowSeconds());
    if (!made) return errorAnswer(made.error().text);
    c.log(fmt::format("[card] minted a contact code ({} of {} live)", cards->codes().size(),
                      kMaxCards));
    // Minting and revoking alter the set of codes, so both publish it; relabelling leaves the set
    // as it was.
    c.publishCodes();
  } else if (method == "POST") {
    if (!cards->relabel(wanted, trimmedLabel)) return errorAnswer(kNoSuchCode);
  } else if (method == "DELETE") {
    if (!cards->revoke(wanted)) return errorAnswer(kNoSuchCode);
    c.log("[card] retired a contact code");
    c.publishCodes();
  }
  // GET, or any other method, comes straight here.
  const auto rows = cards->list();
  Json j = Json::object();
  // Json() is null, so an empty store answers null and not [].
  j["cards"] = rows.empty() ? Json() : listJson(rows);
  j["max"] = kMaxCards;
  j["enabled"] = true;
  return j;
}

libp2p::Task<json::Json> resolveAnswer(Contacts& c, std::string pastedCode) {
  const std::string code = typedCode(c, pastedCode);
  if (code.empty()) co_return errorAnswer(kTypeACodeFirst);
  auto resolving = c.resolveCardCode(code);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return errorAnswer(proclog::Trunc(resolved.error().text));
  Json j = Json::object();
  j["peer"] = resolved->peer.toBase58();
  j["claimed_name"] = resolved->claimedName;
  co_return j;
}

libp2p::Task<json::Json> knockAnswer(Contacts& c, std::string pastedCode) {
  const std::string code = typedCode(c, pastedCode);
  if (code.empty()) co_return errorAnswer(kTypeACodeFirst);
  auto knocking = c.knockWith(code);
  KnockOutcome out = co_await std::move(knocking);
  // out.err is a status that tests true on success, so the text is taken only on failure.
  const std::string cut = out.err ? std::string() : proclog::Trunc(out.err.error().text);
  // No peer means the code did not resolve, so there is nobody to queue a request for.
  if (!out.err && out.peer.empty()) co_return errorAnswer(cut);
  Json j = Json::object();
  j["peer"] = out.peer;
  j["claimed_name"] = out.name;
  // Tested before the plain failure because a refusal carries an error too and would otherwise be
  // queued.
  if (out.refused()) {
    // A refusal is final: the answer says so and nothing is queued.
    j["status"] = "refused";
    j["note"] = cut;
  } else if (!out.err) {
    c.outbox().add(out.peer, out.name, code, cut, c.nowSeconds());
    j["status"] = "waiting";
    j["note"] = cut;
  } else {
    // The target answered. Unless it accepted, for example with "pending", the request is kept
    // with an empty error text.
    if (out.status != "accepted") c.outbox().add(out.peer, out.name, code, "", c.nowSeconds());
    j["status"] = out.status;
  }
  co_return j;
}

json::Json knocksAnswer(Contacts& c, std::string_view peer, std::string_view what) {
  const std::string who(text::trimSpace(peer));
  const std::string action = lowerAscii(text::trimSpace(what));
  if (action == "accept") {
    if (!c.acceptKnock(who)) return errorAnswer(kNoLongerWaiting);
  } else if (action == "refuse") {
    if (!c.refuseKnock(who)) return errorAnswer(kNoLongerWaiting);
  } else if (action == "cancel") {
    c.outbox().done(who);
  }
  // An unknown or empty action changes nothing and just gets the lists.
  return buildZvKnocks(c);
}

json::Json buildZvKnocks(const Contacts& c) {
  Json j = Json::object();
  j["incoming"] = listJson(c.knocks().list());
  j["outgoing"] = listJson(c.outbox().list());
  return j;
}

}  // namespace zv::contacts
