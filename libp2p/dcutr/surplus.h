// After a hole punch a peer can hold more connections than it needs: the relayed one the
// punch started from and, when several transports punched at once (TCP and QUIC), more than
// one direct connection. findSurplus() says which of them may go.
//
// The first open direct connection (in the order the host added them) is the one kept: new
// streams go over it (the host picks the first open direct connection). Every other open
// connection to the peer is surplus: relayed ones always, further direct ones when asked.
// A surplus connection that still carries a stream is busy and is not to be closed until
// the stream ends. Without an open direct connection nothing is surplus: the relayed
// connection is all the peer has.
#pragma once

#include <cstddef>
#include <vector>

#include "libp2p/net/connection.h"

namespace libp2p::dcutr {

struct Surplus {
  ConnectionPtr kept;                   // the direct connection kept; null: there is none
  std::vector<ConnectionPtr> closable;  // surplus that carries no stream: close it now
  std::size_t busy = 0;                 // surplus still carrying streams
};

// `conns`: the peer's connections in the order the host added them.
Surplus findSurplus(const std::vector<ConnectionPtr>& conns, bool extraDirect);

}  // namespace libp2p::dcutr
