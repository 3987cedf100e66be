// A Connection made of a byte pipe, a record cipher and a yamux session: what a TCP
// connection becomes after the Noise and yamux upgrade. Its reads, writes and stream
// state all run on one strand of the given executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "libp2p/net/connection.h"
#include "libp2p/transport/pipe.h"
#include "libp2p/yamux/session.h"

namespace libp2p {

struct MuxedConnectionParams {
  boost::asio::any_io_executor executor;
  std::unique_ptr<Pipe> pipe;
  std::unique_ptr<FrameCipher> cipher;
  yamux::Role role = yamux::Role::kClient;
  yamux::Config muxer;
  PeerId remotePeer;
  std::optional<PublicKey> remoteKey;
  Multiaddr localAddr;
  Multiaddr remoteAddr;
  Direction direction = Direction::kOutbound;
  bool limited = false;
  ConnectionState stack;   // the transport's name and the negotiated protocols
  Bytes initialPlaintext;  // muxer bytes that arrived with the end of the negotiation
  Bytes initialWire;       // the start of a record that arrived with them, still sealed
};

ConnectionPtr makeMuxedConnection(MuxedConnectionParams p);

}  // namespace libp2p
