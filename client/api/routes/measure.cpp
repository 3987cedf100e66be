/*
 * Adds the routes that measure relay legs, peer links and channel speed. The peer speed test and
 * link routes parse the machine id first through peerOf, which answers a bad id itself. The speed
 * test is started by one request and followed by later ones that read a snapshot from the shared
 * zvSpeedState.
 */
#include <nlohmann/json.hpp>

#include "client/api/routes/routes.h"
#include "client/channels/channel_speed.h"
#include "client/measure/peer_speedtest.h"
#include "client/measure/relay_legs_service.h"
#include "core/text/space.h"
#include "libp2p/crypto/peer_id.h"

namespace zv::api {

namespace {

// The peer of a request, or the answer that refuses it.
std::optional<libp2p::PeerId> peerOf(const http::Request& r, http::Response& w) {
  // On nullopt the refusal is already written to w, so the caller must return without writing
  // another answer.
  auto id = libp2p::PeerId::parse(text::trimAsciiSpace(r.query("peer")));
  if (id) return *id;
  writeJSON(w, {{"error", "that machine id is not readable"}});
  return std::nullopt;
}

}  // namespace

// current is called for each request instead of the pointer being kept, so the route follows
// whichever service is current at that time.
void registerRelayLegsRoute(listenerWeb& web, std::function<measure::RelayLegsService*()> current) {
  web.addArea(Area::kInfo, [current](listenerWeb&, std::vector<Route>& routes) {
    routes.push_back({"/api/peers/relaylegs",
                      [current](const http::Request& r, http::Response& w) {
                        writeJSON(w, measure::relayLegsRouteAnswer(current(), r.query("measure")));
                      },
                      false});
  });
}

// speed is held by reference and chanSpeed as a plain pointer, so both must outlive the routes.
// chanSpeed may be null, and the two channel handlers test for that.
void registerPeerMeasureRoutes(listenerWeb& web, measure::zvSpeedState& speed,
                               std::function<json::Json(const libp2p::PeerId&)> link,
                               channels::zvChanSpeed* chanSpeed) {
  web.addArea(Area::kPeers, [&speed, link, chanSpeed](listenerWeb&, std::vector<Route>& routes) {
    routes.push_back({"/api/peers/speedtest",
                      [&speed](const http::Request& r, http::Response& w) {
                        // Anything other than do=start is a poll, answered before the peer is
                        // looked at, so polling needs no peer value.
                        if (r.query("do") != "start") {
                          writeJSON(w, measure::toJson(speed.snapshot()));
                          return;
                        }
                        auto peer = peerOf(r, w);
                        if (!peer) return;
                        writeJSON(w, speed.start(*peer, r.query("peername")));
                      },
                      true});
    routes.push_back({"/api/peers/link",
                      [link](const http::Request& r, http::Response& w) {
                        if (auto peer = peerOf(r, w)) writeJSON(w, link(*peer));
                      },
                      false});
    routes.push_back({"/api/peers/speedtest/notes",
                      [chanSpeed](const http::Request&, http::Response& w) {
                        // Without a channel engine the answer is an empty notes object, not an
                        // error, so a page that only reads notes has nothing to handle.
                        writeJSON(w, chanSpeed ? chanSpeed->notes()
                                               : json::Json{{"notes", json::Json::object()}});
                      },
                      false});
    routes.push_back(
        {"/api/peers/speedtest/channel",
         [chanSpeed](const http::Request& r, http::Response& w) {
           if (!chanSpeed) {
             writeJSON(w, {{"error", "no channel engine is running"}});
             return;
           }
           // The peer goes on as the text received; unlike the speed test route, this one does not
           // parse it first.
           writeJSON(w, chanSpeed->start(r.query("peer"), r.query("path"), r.query("peername")));
         },
         true});
  });
}

}  // namespace zv::api
