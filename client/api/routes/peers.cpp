/*
 * Adds the route that lists peers and the one that reads or changes a peer's name. A rename goes
 * to the account when the peer is one of the owner's own machines and an account rename is
 * available; otherwise it is stored in the local nicknames. The scope in the answer tells the page
 * which of the two happened.
 */
#include <nlohmann/json.hpp>

#include "client/api/routes/routes.h"
#include "client/peers/nicknames.h"
#include "client/peers/peer_list.h"
#include "core/text/space.h"

namespace zv::api {
namespace {

// Turned into one fixed deadline per request, so the group lookup and the account rename share
// these 18 seconds and do not get 18 each.
constexpr std::chrono::seconds kPeersBudget{18};

json::Json errorAnswer(std::string_view text) { return json::Json{{"error", text}}; }

}  // namespace

void registerPeerRoutes(listenerWeb& web, PeerRouteDeps deps) {
  auto d = std::make_shared<PeerRouteDeps>(std::move(deps));
  web.addArea(Area::kPeers, [d](listenerWeb&, std::vector<Route>& routes) {
    routes.push_back({"/api/peers",
                      [d](const http::Request&, http::Response& w) {
                        auto rows = d->list->list(std::chrono::steady_clock::now() + kPeersBudget);
                        json::Json out = json::Json::object();
                        // Three outcomes stay distinct: a failure gives an empty array with an
                        // error, a successful result without a list gives null, and a list gives
                        // an array, possibly empty.
                        if (!rows) {
                          out["peers"] = json::Json::array();
                          out["error"] = rows.error().text;
                        } else if (!*rows) {
                          out["peers"] = nullptr;
                        } else {
                          out["peers"] = json::Json::array();
                          for (const auto& r : **rows) out["peers"].push_back(peers::toJson(r));
                        }
                        writeJSON(w, out);
                      },
                      false});
    routes.push_back(
        {"/api/peers/rename",
         [d](const http::Request& req, http::Response& w) {
           const std::string peer(text::trimSpace(req.query("peer")));
           if (peer.empty()) return writeJSON(w, errorAnswer("no peer"));
           // Any method but POST only reads the stored nickname, though the route is registered as
           // a changing one.
           if (req.method != "POST") {
             return writeJSON(w, json::Json{{"peer", peer}, {"name", d->names->get(peer)}});
           }
           const std::string name = req.query("name");
           const auto deadline = std::chrono::steady_clock::now() + kPeersBudget;
           // The groups are looked up only when an account rename is set. An account failure
           // returns below without falling back to a local nickname.
           if (d->renameOwnMachine && d->list->groups(deadline).own.contains(peer)) {
             if (auto st = d->renameOwnMachine(peer, name, deadline); !st) {
               return writeJSON(w, errorAnswer(st.error().text));
             }
             // The cached account data still holds the old name, so it is dropped after the rename
             // succeeds and before the answer goes out.
             if (d->forgetAccountCache) d->forgetAccountCache();
             return writeJSON(w, json::Json{{"peer", peer},
                                            {"name", std::string(text::trimSpace(name))},
                                            {"scope", "account"}});
           }
           // The name is read back after it is set, so the answer shows what the nickname store
           // now returns, not the raw query text.
           d->names->set(peer, name);
           writeJSON(w,
                     json::Json{{"peer", peer}, {"name", d->names->get(peer)}, {"scope", "local"}});
         },
         true});
  });
}

}  // namespace zv::api
