/*
 * Answers the signal's registry commands from in-memory maps, most of them keyed by tenant and
 * peer id. handle() applies the "refuse" switch and the identity check, then passes the request to
 * the method for its command. Registering is the centre: it stores the machine, claims contact
 * codes, collects mail others left and joins the account roster. Methods that touch the maps lock
 * mu_, while rosterOf and pushesFor take no lock and rely on their caller holding it. Roster
 * changes send nothing here; the push orders are returned beside the response.
 */
#include "tests/doubles/registry.h"

#include <algorithm>
#include <fstream>

#include "core/json/record.h"
#include "core/text/gofmt.h"

namespace zv::doubles {
namespace {

using wire::RegistryResp;

RegistryResp refusal(std::string err) {
  RegistryResp r;
  r.ok = false;
  r.err = std::move(err);
  return r;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// A missing key, a value that is not an array and elements that are not strings are passed over
// without an error, so a mistyped switch acts like an empty list.
std::vector<std::string> stringList(const json::Json& sw, const char* key) {
  std::vector<std::string> out;
  auto it = sw.find(key);
  if (it == sw.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

bool flag(const json::Json& sw, const char* key) {
  auto it = sw.find(key);
  return it != sw.end() && it->is_boolean() && it->get<bool>();
}

std::int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Drops the oldest items first. With max 2, a list of a and b that receives c becomes b and c.
template <class T>
void appendBounded(std::vector<T>& held, T item, std::size_t max) {
  held.push_back(std::move(item));
  if (held.size() > max) held.erase(held.begin(), held.end() - static_cast<std::ptrdiff_t>(max));
}

// Hands out every held item and keeps those that are to go out again.
template <class T>
std::vector<typename T::value_type::Item> handOut(T& held, int repeat) {
  // The items are copied out before the counters decide what stays. With repeat 2, an item goes
  // out on the first call with handedOut at 1 and stays, then goes out again at 2 and is erased.
  std::vector<typename T::value_type::Item> out;
  for (auto& h : held) {
    out.push_back(h.item);
    ++h.handedOut;
  }
  std::erase_if(held, [&](const auto& h) { return h.handedOut >= repeat; });
  return out;
}

int intSwitch(const json::Json& sw, const char* key, int fallback) {
  auto it = sw.find(key);
  return it != sw.end() && it->is_number_integer() ? it->get<int>() : fallback;
}

}  // namespace

// Changes one character in the middle and keeps the length, so the damage shows as a wrong value
// and not as a truncated one. The test for 'A' ensures a real change: "c2ln" becomes "c2An", and
// "c2An" would become "c2Bn". Empty input yields "AAAA", so the result is never empty.
std::string corrupted(std::string s) {
  if (s.empty()) return "AAAA";
  auto& c = s[s.size() / 2];
  c = c == 'A' ? 'B' : 'A';
  return s;
}

Registry::Registry(RegistryOptions opts) : opts_(std::move(opts)) {}

RegistryOutcome Registry::handle(const wire::RegistryReq& req, const Caller& caller,
                                 const json::Json& sw) {
  // Runs before the identity check and the dispatch, so any command can be made to fail, even an
  // unknown one. A value that is not a string refuses with an empty error text.
  if (auto refuse = sw.find("refuse"); refuse != sw.end() && refuse->is_object()) {
    if (auto r = refuse->find(req.cmd); r != refuse->end()) {
      return {refusal(r->is_string() ? r->get<std::string>() : ""), {}};
    }
  }
  // Later code relies on a non-empty peer id: it is half of the machine key, and doRegister reads
  // an empty peer in a roster entry as "just created".
  if (caller.peer.empty()) return {refusal("no caller identity"), {}};
  if (req.cmd == "register") return doRegister(req, caller, sw);
  if (req.cmd == "unregister") {
    std::lock_guard lock(mu_);
    if (auto m = machines_.find({req.tenant, caller.peer}); m != machines_.end()) {
      // The row moves to departed_ and its codes stay in cards_, so doResolve can still name the
      // machine and no other peer can claim its codes. Unregistering a machine that is not there
      // also succeeds.
      departed_[m->first] = std::move(m->second);
      machines_.erase(m);
    }
    RegistryResp r;
    r.ok = true;
    return {r, {}};
  }
  if (req.cmd == "list") {
    if (flag(sw, "list_unknown")) return {refusal("unknown cmd: list"), {}};
    return {doList(req, caller, sw), {}};
  }
  if (req.cmd == "lookup") return {doLookup(req, caller), {}};
  if (req.cmd == "resolve") return {doResolve(req), {}};
  if (req.cmd == "where") return {doWhere(req, sw), {}};
  if (req.cmd == "mail") return {doMail(req, caller), {}};
  if (req.cmd == "chatmail") return {doChatMail(req, caller), {}};
  if (req.cmd == "mailcode") return {doMailCode(req, caller), {}};
  if (req.cmd == "roster") return doRoster(req, caller);
  return {refusal("unknown cmd: " + req.cmd), {}};
}

// Returns the account name, or "" when the assertion does not count. It must name the calling
// peer, so one issued for another machine is of no use. An assertion is still good in the second
// of its expiry: with exp 1000 it passes at 1000 and fails at 1001. Without a verifyAssert
// callback the signature only has to be non-empty.
std::string Registry::accountOf(const std::optional<wire::AccountAssert>& a,
                                const Caller& caller) const {
  if (!a || a->sig.empty() || a->account.empty() || a->peer != caller.peer) return "";
  if (a->exp < unixSeconds(caller.now)) return "";
  if (opts_.verifyAssert && !opts_.verifyAssert(*a)) return "";
  return a->account;
}

std::vector<wire::RosterEntry> Registry::rosterOf(const std::string& account) const {
  std::vector<wire::RosterEntry> out;
  auto it = accounts_.find(account);
  if (it == accounts_.end()) return out;
  for (const auto& [peer, e] : it->second) out.push_back(e);
  return out;
}

// Makes one order for each roster member that is registered now in the given tenant, leaving out
// `except`, who gets the roster in its own response. Each order carries the full roster, so call
// this after the change has been made. Members that are offline or in another tenant are skipped.
std::vector<RosterPushOrder> Registry::pushesFor(const std::string& account,
                                                 const std::string& tenant,
                                                 const std::string& except) const {
  std::vector<RosterPushOrder> out;
  auto roster = rosterOf(account);
  for (const auto& e : roster) {
    if (e.peer == except) continue;
    auto m = machines_.find({tenant, e.peer});
    if (m == machines_.end()) continue;
    out.push_back({e.peer, m->second.entry.addrs, wire::RosterPush{"zarvane", roster}});
  }
  return out;
}

wire::RegistryListEntry Registry::listed(const Machine& m, const json::Json& sw) const {
  // Works on a copy, so a corrupted signature reaches the answer but not the stored row.
  auto e = m.entry;
  if (flag(sw, "corrupt_sig") && !e.boxSig.empty()) e.boxSig = corrupted(e.boxSig);
  return e;
}

RegistryOutcome Registry::doRegister(const wire::RegistryReq& req, const Caller& caller,
                                     const json::Json& sw) {
  RegistryOutcome out;
  auto& r = out.resp;
  // Held to the end, so claiming codes, replacing the row and emptying the mailboxes appear to
  // other threads as one step.
  std::lock_guard lock(mu_);
  const Key key{req.tenant, caller.peer};

  Machine m;
  m.tenant = req.tenant;
  m.at = caller.now;
  m.entry.peer = caller.peer;
  m.entry.addrs = req.addrs;
  m.entry.hostname = req.hostname;
  m.entry.os = req.os;
  m.entry.updated = text::formatRFC3339(caller.now, true);
  m.entry.room = req.room;
  m.entry.relayRtt = req.relayRtt;
  m.entry.relayLeg = req.relayLeg;
  m.entry.boxPub = req.boxPub;
  m.entry.boxSig = req.boxSig;
  m.entry.observed = caller.observed;

  // Contact codes: a code held by another machine of the tenant, or marked taken by a
  // switch, is reported back and not given to the caller.
  const auto takenBySwitch = stringList(sw, "cards_taken");
  // If peer A holds X1 and peer B sends X1 and X2, B gets X1 back in cardsTaken and keeps X2.
  // Sending a code the caller already holds is no conflict, which lets a machine register again
  // with the same list.
  for (const auto& code : req.cards) {
    auto held = cards_.find({req.tenant, code});
    bool taken =
        contains(takenBySwitch, code) || (held != cards_.end() && held->second != caller.peer);
    if (taken) {
      r.cardsTaken.push_back(code);
      continue;
    }
    cards_[{req.tenant, code}] = caller.peer;
    m.cards.push_back(code);
  }
  // Codes the machine no longer sends are released.
  for (auto* known : {&machines_, &departed_}) {
    // The previous row supplies the old code list, whether the machine was online or had left, so
    // this must run before departed_ is erased and the row replaced. If B held X2 and now sends
    // only X3, X2 becomes free. A code newly marked taken by the switch is released in the same
    // way.
    if (auto old = known->find(key); old != known->end()) {
      for (const auto& code : old->second.cards) {
        if (!contains(m.cards, code)) cards_.erase({req.tenant, code});
      }
    }
  }
  departed_.erase(key);
  machines_[key] = std::move(m);

  // Values below 1 are raised to 1. Higher ones deliver the same mail on several registrations,
  // which lets a test see how a client treats duplicates.
  const int repeat = std::max(1, intSwitch(sw, "held_repeat", 1));
  if (auto held = knocks_.find(key); held != knocks_.end()) {
    r.mail = handOut(held->second, repeat);
    if (held->second.empty()) knocks_.erase(held);
    if (flag(sw, "corrupt_sig")) {
      // Only the copies in the response are damaged; an item held for another round keeps its true
      // signature.
      for (auto& k : r.mail) k.sig = corrupted(k.sig);
    }
  }
  if (auto held = chatMail_.find(key); held != chatMail_.end()) {
    r.chatMail = handOut(held->second, repeat);
    if (held->second.empty()) chatMail_.erase(held);
    if (flag(sw, "corrupt_box")) {
      for (auto& c : r.chatMail) c.box = corrupted(c.box);
    }
  }

  if (auto account = accountOf(req.assertion, caller); !account.empty()) {
    auto& roster = accounts_[account];
    auto& e = roster[caller.peer];
    // operator[] has just created the entry if its peer is still empty, because stored entries
    // have one. The alias is not written here, so a name given by "rename" survives later
    // registrations.
    bool fresh = e.peer.empty();
    e.peer = caller.peer;
    e.host = req.hostname;
    e.room = req.room;
    e.seen = unixSeconds(caller.now);
    if (fresh) e.added = e.seen;
    r.roster = rosterOf(account);
    // Only a machine new to the roster causes pushes. A repeated registration refreshes host, room
    // and seen without telling the others.
    if (fresh) out.pushes = pushesFor(account, req.tenant, caller.peer);
  }

  r.ok = true;
  // The presence of the switch decides, not its content: an empty array announces no relays
  // instead of falling back to the options.
  r.relays = sw.contains("relays") ? stringList(sw, "relays") : opts_.relays;
  if (auto w = sw.find("warn"); w != sw.end() && w->is_string()) r.warn = w->get<std::string>();
  r.signalVersion = opts_.signalVersion;
  return out;
}

wire::RegistryResp Registry::doList(const wire::RegistryReq& req, const Caller& caller,
                                    const json::Json& sw) {
  auto rooms = req.rooms;
  // The single room counts only when no list was sent. With neither, no room matches and the list
  // comes back empty, still with ok set.
  if (rooms.empty() && !req.room.empty()) rooms.push_back(req.room);
  RegistryResp r;
  r.ok = true;
  r.signalVersion = opts_.signalVersion;
  std::lock_guard lock(mu_);
  for (const auto& [key, m] : machines_) {
    if (m.tenant != req.tenant || key.second == caller.peer) continue;
    if (!contains(rooms, m.entry.room)) continue;
    r.listeners.push_back(listed(m, sw));
  }
  return r;
}

wire::RegistryResp Registry::doLookup(const wire::RegistryReq& req, const Caller& caller) {
  std::lock_guard lock(mu_);
  const Machine* best = nullptr;
  for (const auto& [key, m] : machines_) {
    if (m.tenant != req.tenant || key.second == caller.peer || m.entry.room != req.room) continue;
    // The latest registration wins. The strict comparison keeps the first in key order when two
    // times are equal.
    if (best == nullptr || m.at > best->at) best = &m;
  }
  if (best == nullptr) return refusal("no listener in that room");
  RegistryResp r;
  r.ok = true;
  r.peer = best->entry.peer;
  r.addrs = best->entry.addrs;
  r.hostname = best->entry.hostname;
  r.os = best->entry.os;
  r.updated = best->entry.updated;
  r.signalVersion = opts_.signalVersion;
  return r;
}

wire::RegistryResp Registry::doResolve(const wire::RegistryReq& req) {
  if (req.kind != "card") return refusal("unsupported kind=" + req.kind);
  std::lock_guard lock(mu_);
  auto held = cards_.find({req.tenant, req.token});
  // An unknown code is refused with an empty error text, unlike an unsupported kind, which is
  // named.
  if (held == cards_.end()) return refusal("");
  // A machine that went away is still named, so that a knock can be left for it.
  const Key owner{req.tenant, held->second};
  const Machine* m = nullptr;
  if (auto on = machines_.find(owner); on != machines_.end()) {
    m = &on->second;
  } else if (auto gone = departed_.find(owner); gone != departed_.end()) {
    m = &gone->second;
  }
  if (m == nullptr) return refusal("");
  RegistryResp r;
  r.ok = true;
  r.peer = m->entry.peer;
  r.addrs = m->entry.addrs;
  r.hostname = m->entry.hostname;
  r.os = m->entry.os;
  return r;
}

wire::RegistryResp Registry::doWhere(const wire::RegistryReq& req, const json::Json& sw) {
  RegistryResp r;
  r.ok = true;
  std::lock_guard lock(mu_);
  // The answer follows the order of the request, and peers that are not registered are left out
  // without an error. An empty room matches machines in any room.
  for (const auto& peer : req.peers) {
    auto m = machines_.find({req.tenant, peer});
    if (m == machines_.end()) continue;
    if (!req.room.empty() && m->second.entry.room != req.room) continue;
    r.listeners.push_back(listed(m->second, sw));
  }
  return r;
}

wire::RegistryResp Registry::doMail(const wire::RegistryReq& req, const Caller& caller) {
  if (!req.mail || req.mail->to.empty()) return refusal("mail needs a recipient");
  // The sender must be the caller itself, so a peer cannot leave a knock in another's name.
  if (req.mail->from != caller.peer) return refusal("mail must come from its sender");
  std::lock_guard lock(mu_);
  // The recipient need not be registered, or even known: the box is created on first use and waits
  // for doRegister under the same tenant and peer id. Past maxHeldMail the oldest knock is
  // dropped.
  appendBounded(knocks_[{req.tenant, req.mail->to}], Held<wire::KnockMail>{*req.mail},
                opts_.maxHeldMail);
  RegistryResp r;
  r.ok = true;
  return r;
}

wire::RegistryResp Registry::doChatMail(const wire::RegistryReq& req, const Caller& caller) {
  if (!req.chatMail || req.chatMail->to.empty()) return refusal("chat mail needs a recipient");
  if (req.chatMail->from != caller.peer) return refusal("chat mail must come from its sender");
  std::lock_guard lock(mu_);
  // Chat mail has a box of its own with the same limit, so a flood of it does not push out knocks.
  appendBounded(chatMail_[{req.tenant, req.chatMail->to}], Held<wire::ChatMail>{*req.chatMail},
                opts_.maxHeldMail);
  RegistryResp r;
  r.ok = true;
  return r;
}

wire::RegistryResp Registry::doMailCode(const wire::RegistryReq& req, const Caller& caller) {
  if (req.mailEmail.empty() || req.mailCode.empty())
    return refusal("mailcode needs an address and a code");
  json::Json line = json::Json::object();
  line["email"] = req.mailEmail;
  line["code"] = req.mailCode;
  line["device"] = req.mailDevice;
  line["peer"] = caller.peer;
  line["tenant"] = req.tenant;
  line["at"] = unixSeconds(caller.now);
  // Taken before the file is opened, so lines from concurrent requests to this registry do not
  // mix.
  std::lock_guard lock(mu_);
  if (!opts_.mailCodePath.empty()) {
    std::ofstream f(opts_.mailCodePath, std::ios::app);
    f << json::MarshalLine(line);
    // A file that could not be opened fails the write as well, so this one test covers it.
    if (!f) return refusal("cannot keep the code");
  }
  RegistryResp r;
  r.ok = true;
  return r;
}

// An empty kind only reads the roster; "rename" and "forget" change it first. The caller sees the
// result in its response, the other registered members through push orders.
RegistryOutcome Registry::doRoster(const wire::RegistryReq& req, const Caller& caller) {
  RegistryOutcome out;
  std::lock_guard lock(mu_);
  auto account = accountOf(req.assertion, caller);
  if (account.empty()) return {refusal("no valid account assertion"), {}};
  auto& roster = accounts_[account];
  if (req.kind == "rename" || req.kind == "forget") {
    auto it = roster.find(req.target);
    if (it == roster.end()) return {refusal("no such machine on the account"), {}};
    if (req.kind == "rename") {
      it->second.alias = req.alias;
    } else {
      roster.erase(it);
    }
    // Built after the change. A forgotten machine is no longer in the roster and so gets no push;
    // it joins again as new if it registers with a valid assertion.
    out.pushes = pushesFor(account, req.tenant, caller.peer);
  } else if (!req.kind.empty()) {
    return {refusal("unknown roster kind " + req.kind), {}};
  }
  out.resp.ok = true;
  out.resp.roster = rosterOf(account);
  return out;
}

json::Json Registry::dump() const {
  using json::Json;
  std::lock_guard lock(mu_);
  Json out = Json::object();
  Json machines = Json::array();
  // Lists the registered machines only; departed ones are not shown, though their codes still
  // resolve.
  for (const auto& [key, m] : machines_) {
    Json j = wire::toJson(m.entry);
    j["tenant"] = m.tenant;
    j["cards"] = m.cards;
    machines.push_back(std::move(j));
  }
  out["machines"] = std::move(machines);
  Json mail = Json::array();
  // Reading the boxes here does not raise handedOut, so looking at the state does not use up a
  // delivery.
  for (const auto& [key, held] : knocks_) {
    for (const auto& k : held) mail.push_back(wire::toJson(k.item));
  }
  out["mail"] = std::move(mail);
  Json chat = Json::array();
  for (const auto& [key, held] : chatMail_) {
    for (const auto& c : held) chat.push_back(wire::toJson(c.item));
  }
  out["chat_mail"] = std::move(chat);
  Json accounts = Json::object();
  for (const auto& [account, roster] : accounts_) {
    Json rows = Json::array();
    for (const auto& [peer, e] : roster) rows.push_back(wire::toJson(e));
    accounts[account] = std::move(rows);
  }
  out["accounts"] = std::move(accounts);
  return out;
}

}  // namespace zv::doubles
