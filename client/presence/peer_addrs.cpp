/*
 * Splits a multiaddress into peer and address; a peer id counts only when removing it changes the
 * address, which the comparison with the whole checks.
 */
#include "client/presence/peer_addrs.h"

namespace zv::presence {

Result<PeerAddrs> peerAddrsFromText(std::string_view text) {
  auto ma = libp2p::Multiaddr::parse(text);
  if (!ma) return ma.error();
  auto id = ma->peerId();
  auto rest = ma->withoutPeerId();
  if (!id || rest == *ma) {
    return makeError(Errc::kInvalid, "no /p2p/ peer id at the end of " + std::string(text));
  }
  PeerAddrs out{*id, {}};
  if (!rest.empty()) out.addrs.push_back(std::move(rest));
  return out;
}

}  // namespace zv::presence
