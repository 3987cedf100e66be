/*
 * Answers the account requests: reading the state, signing in with an emailed code, signing out,
 * and listing or removing the account's machines. Sign-in takes two calls, start and then verify,
 * and both read their text from a JSON body, while sign-out and machine removal take query
 * parameters. The handlers share one set of dependencies and look up the account area on each
 * request. A missing area is answered with enabled false, and a failed client call with an "error"
 * text.
 */
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "client/accounts/account_area.h"
#include "client/accounts/bind_sig.h"
#include "client/api/routes/routes.h"
#include "core/json/gojson.h"
#include "core/text/space.h"

namespace zv::api {
namespace {

constexpr std::size_t kMaxAccountBody = 16 * 1024;
constexpr std::chrono::seconds kAccountBudget{30};

json::Json errorAnswer(std::string_view text) { return json::Json{{"error", text}}; }
json::Json offAnswer() { return json::Json{{"enabled", false}}; }

// `listenerAccountBody`: at most 16 KiB of one JSON object of texts; anything else reads as
// an empty object.
std::string bodyText(const http::Request& req, const char* key) {
  // The size is checked before parsing, so an oversized body never reaches the JSON parser. A body
  // of exactly 16384 bytes still passes.
  if (req.body.size() > kMaxAccountBody) return {};
  auto doc = json::Parse(req.body);
  if (!doc || !doc->is_object()) return {};
  for (const auto& [k, v] : doc->items()) {
    // One value that is not a text empties the whole answer: {"code":"12","n":1} gives "" even for
    // "code". Checking every value first also means the get below cannot meet another type.
    if (!v.is_string()) return {};
  }
  auto it = doc->find(key);
  // A missing key and a blank value both come back as "", so callers cannot tell them apart.
  return it == doc->end() ? std::string() : std::string(text::trimSpace(it->get<std::string>()));
}

// Removal errors are cut to 160 bytes.
std::string cut160(std::string s) {
  if (s.size() <= 160) return s;
  // Byte 160 is the first one dropped. While it is a UTF-8 continuation byte the cut moves back,
  // so no character is split: with a three-byte character at bytes 159 to 161, n becomes 159 and
  // the result is 159 bytes plus the dots. The dots come on top of the limit, so a result can
  // reach 163 bytes.
  std::size_t n = 160;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n) + "...";
}

}  // namespace

void registerAccountRoutes(listenerWeb& web, AccountRouteDeps deps) {
  // The handlers outlive this call, so the dependencies move into shared ownership and each lambda
  // holds a reference to the same object.
  auto d = std::make_shared<AccountRouteDeps>(std::move(deps));
  web.addArea(Area::kAccount, [d](listenerWeb&, std::vector<Route>& routes) {
    // Evaluated on each request, so a client that is switched on or off later is noticed without
    // registering again. The null test has to come first because the second half dereferences the
    // area.
    auto off = [d] { return d->area == nullptr || !d->area->client().enabled(); };
    routes.push_back({"/api/account",
                      [d](const http::Request&, http::Response& w) {
                        // Only a missing area gives the off answer here; a disabled client still
                        // reports its own public state.
                        writeJSON(w, d->area ? d->area->client().accountPublic() : offAnswer());
                      },
                      false});
    routes.push_back({"/api/account/start",
                      [d, off](const http::Request& req, http::Response& w) {
                        if (off()) return writeJSON(w, offAnswer());
                        if (auto st = d->area->client().start(bodyText(req, "email")); !st) {
                          return writeJSON(w, errorAnswer(st.error().text));
                        }
                        writeJSON(w, json::Json{{"sent", true}});
                      },
                      true});
    routes.push_back({"/api/account/verify",
                      [d, off](const http::Request& req, http::Response& w) {
                        if (off()) return writeJSON(w, offAnswer());
                        auto& client = d->area->client();
                        // Read once, so both name arguments of verify carry the same value.
                        const std::string name = d->serverName();
                        if (auto st = client.verify(bodyText(req, "code"), name, d->self(), name,
                                                    d->roomToken(), "zarvane");
                            !st) {
                          return writeJSON(w, errorAnswer(st.error().text));
                        }
                        // The optional hook runs only after a successful verify and before the
                        // state is read for the answer.
                        if (d->afterSignIn) d->afterSignIn();
                        writeJSON(w, client.accountPublic());
                      },
                      true});
    routes.push_back(
        {"/api/account/signout",
         [d](const http::Request& req, http::Response& w) {
           // Unlike the sign-in handlers this one does not ask off(), so a disabled client can
           // still be signed out.
           if (!d->area) return writeJSON(w, offAnswer());
           std::set<std::string> keep;
           const std::string list = req.query("keep");
           std::size_t from = 0;
           // The <= lets the piece after the last comma be read, and from then becomes size + 1,
           // which ends the loop. "a, b,," gives "a", "b" and two empty pieces, so keep holds a
           // and b. An empty list runs once and adds nothing.
           while (from <= list.size()) {
             auto comma = list.find(',', from);
             if (comma == std::string::npos) comma = list.size();
             std::string id(text::trimSpace(std::string_view(list).substr(from, comma - from)));
             if (!id.empty()) keep.insert(std::move(id));
             from = comma + 1;
           }
           // The withdrawal comes first, while the client has not yet been signed out. Its
           // deadline is on the steady clock, so a change of the system time does not move it.
           d->area->withdrawFromAccount(keep, std::chrono::steady_clock::now() + kAccountBudget);
           d->area->client().signOut();
           writeJSON(w, d->area->client().accountPublic());
         },
         true});
    routes.push_back(
        {"/api/account/machines",
         [d, off](const http::Request& req, http::Response& w) {
           if (off()) return writeJSON(w, offAnswer());
           auto& area = *d->area;
           auto& client = area.client();
           const std::string self = d->self();
           // Every method other than DELETE lists the machines and removes none.
           if (req.method != "DELETE") {
             auto rows = client.machines();
             if (!rows) return writeJSON(w, errorAnswer(rows.error().text));
             const std::string email = client.email();
             for (auto& row : *rows) {
               if (!row.is_object()) continue;
               // The row is checked while it still holds its signature fields. They are erased
               // afterwards, so the page gets the verdict and not the material behind it, and a
               // "verified" value already in the row is overwritten.
               row["verified"] = accounts::verifyMachineRow(row, email);
               row.erase("sig");
               row.erase("sig_pub");
               row.erase("sig_at");
             }
             return writeJSON(w, json::Json{{"machines", *rows}, {"this", self}});
           }
           // A named peer wins over stale when both are given, and a blank one counts as absent.
           if (std::string peer(text::trimSpace(req.query("peer"))); !peer.empty()) {
             if (auto st = client.unbind(peer); !st) {
               return writeJSON(w, errorAnswer(cut160(st.error().text)));
             }
             // Reached only when the unbind succeeded, so a failed removal leaves the cache as it
             // was.
             area.forgetAccountCache();
             if (d->log)
               d->log(fmt::format("[account] removed machine {} from this account", peer));
             return writeJSON(w, json::Json{{"removed", 1}});
           }
           // A DELETE that names neither parameter stops here, before anything is removed.
           if (text::trimSpace(req.query("stale")).empty()) {
             return writeJSON(w, errorAnswer("say which machine (peer=) or ask for stale=1"));
           }
           // Removes every other machine of the account, whether quiet or not.
           auto rows = client.machines();
           if (!rows) return writeJSON(w, errorAnswer(cut160(rows.error().text)));
           // One failed unbind does not stop the loop. With four rows, being this machine, one
           // without a peer, one that unbinds and one that fails, the counts end at 1 removed and
           // 1 failed.
           int removed = 0, failed = 0;
           for (const auto& row : *rows) {
             if (!row.is_object()) continue;
             auto p = row.find("peer");
             if (p == row.end() || !p->is_string()) continue;
             const std::string peer = p->get<std::string>();
             // Skipping self keeps the machine that serves this request bound to the account.
             if (peer.empty() || peer == self) continue;
             (client.unbind(peer) ? removed : failed)++;
           }
           // Dropped whatever the counts are, since some machines may be gone even when others
           // failed.
           area.forgetAccountCache();
           if (d->log) {
             d->log(fmt::format(
                 "[account] removed {} machine(s) from this account ({} could not be removed)",
                 removed, failed));
           }
           writeJSON(w, json::Json{{"removed", removed},
                                   {"failed", failed},
                                   {"scope", "every other machine of the account"}});
         },
         true});
  });
}

}  // namespace zv::api
