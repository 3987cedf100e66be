// A libp2p Stream used as the byte pipe under another connection: a relayed circuit is a
// hop or stop stream on the connection to the relay, upgraded with Noise and yamux.
#pragma once

#include <memory>

#include "libp2p/host/stream.h"
#include "libp2p/transport/pipe.h"

namespace libp2p::relay {

std::unique_ptr<Pipe> makeStreamPipe(StreamPtr s);

}  // namespace libp2p::relay
