/*
 * Lets the page list the channels, pick one, change the mode and list relays. Each handler borrows
 * the engine through withEngine and does all its work inside the callback, which gets null when no
 * engine runs. The two changing routes write their answer first and then call the optional changed
 * hook. The listing can also steer the engine, since it may set the focus before it reads.
 */
#include <nlohmann/json.hpp>

#include "client/api/routes/routes.h"
#include "client/channels/channel_api.h"
#include "client/channels/channel_engine.h"
#include "core/text/space.h"
#include "libp2p/crypto/peer_id.h"

namespace zv::api {

namespace {

using json::Json;

// The query value when the key is present at all, even empty.
std::optional<std::string> queryIfPresent(const http::Request& r, std::string_view key) {
  // Walks the raw query because the difference between no key and an empty value matters here. For
  // the key pin, "x=1" gives nothing, while "pin" and "pin=" both give an empty text. With
  // duplicates the first one wins.
  std::string_view q = r.rawQuery;
  while (!q.empty()) {
    const auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    // Moves past this part before it is examined; without an ampersand the rest becomes empty and
    // the loop ends.
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    const auto eq = part.find('=');
    // The key is unescaped before comparing, so a percent-encoded spelling matches too. Without an
    // equals sign, substr takes the whole part as the key.
    if (http::queryUnescape(part.substr(0, eq)) == key) {
      return eq == std::string_view::npos ? std::string()
                                          : http::queryUnescape(part.substr(eq + 1));
    }
  }
  return std::nullopt;
}

}  // namespace

void registerChannelRoutes(listenerWeb& web, ChannelRouteDeps deps) {
  web.addArea(Area::kPeers, [deps](listenerWeb&, std::vector<Route>& routes) {
    routes.push_back({"/api/peers/channels",
                      [deps](const http::Request& r, http::Response& w) {
                        // The callback holds r and w by reference, so it must have run before the
                        // handler returns, and the engine pointer is not kept beyond it.
                        deps.withEngine([&](channels::zarvaneChannels* engine) {
                          if (!engine) {
                            // No engine is a normal state for the listing: it answers with off and
                            // an empty array, where select and mode answer with an error.
                            writeJSON(w, {{"off", true}, {"channels", Json::array()}});
                            return;
                          }
                          // While no window holds a channel socket, the polling page aims the
                          // engine.
                          if (!deps.windows || deps.windows() == 0) {
                            const std::string peer(text::trimSpace(r.query("peer")));
                            // An empty peer skips the check and is passed on to focus as it is; an
                            // unreadable one returns before the focus changes.
                            if (!peer.empty() && !libp2p::PeerId::parse(peer)) {
                              writeJSON(w, {{"error", "that machine id is not readable"}});
                              return;
                            }
                            engine->focus(peer);
                          }
                          writeJSON(w, channels::channelListing(
                                           *engine, deps.measuring ? deps.measuring() : ""));
                        });
                      },
                      false});
    routes.push_back(
        {"/api/peers/channels/select",
         [deps](const http::Request& r, http::Response& w) {
           deps.withEngine([&](channels::zarvaneChannels* engine) {
             if (!engine) {
               writeJSON(w, {{"error", "no channel engine is running"}});
               return;
             }
             writeJSON(w, channels::applyChannelSelect(*engine, r.query("name"), r.query("dir")));
             // Runs whatever answer the selection gave, an error included.
             if (deps.changed) deps.changed();
           });
         },
         true});
    routes.push_back({"/api/peers/channels/mode",
                      [deps](const http::Request& r, http::Response& w) {
                        deps.withEngine([&](channels::zarvaneChannels* engine) {
                          if (!engine) {
                            writeJSON(w, {{"error", "no channel engine is running"}});
                            return;
                          }
                          writeJSON(w, channels::applyChannelMode(*engine, r.query("mode")));
                          if (deps.changed) deps.changed();
                        });
                      },
                      true});
    routes.push_back({"/api/peers/relays",
                      [deps](const http::Request& r, http::Response& w) {
                        deps.withEngine([&](channels::zarvaneChannels* engine) {
                          if (!engine) {
                            writeJSON(w, Json::array());
                            return;
                          }
                          auto pin = queryIfPresent(r, "pin");
                          // The pointer refers to the local optional, so it is valid only during
                          // this call. Null means the request had no pin at all, and an empty text
                          // means it was given without a value.
                          writeJSON(w, channels::relayListing(*engine, pin ? &*pin : nullptr));
                        });
                      },
                      true});
  });
}

}  // namespace zv::api
