// A peer and the addresses it can be dialled at: the shape in which the signal and the relays
// it announces are passed around by discovery, the signal loop and the reservation table.
#pragma once

#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "libp2p/crypto/peer_id.h"
#include "libp2p/multiaddr/multiaddr.h"

namespace zv::presence {

struct PeerAddrs {
  libp2p::PeerId id;
  std::vector<libp2p::Multiaddr> addrs;  // in the order they were given

  friend bool operator==(const PeerAddrs&, const PeerAddrs&) = default;
};

}  // namespace zv::presence

namespace zv::presence {

// Parses a multiaddress that ends in "/p2p/<id>" into the peer and the address before it
// (no address when the text is only "/p2p/<id>"). Errors: the multiaddress parser's, or
// "no /p2p/ peer id at the end of <text>".
Result<PeerAddrs> peerAddrsFromText(std::string_view text);

}  // namespace zv::presence
