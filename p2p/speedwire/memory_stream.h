// Two libp2p streams joined in memory: what one end writes the other reads. For tests and
// in-process use of the stream protocols without sockets.
//
// Both ends must be used from coroutines of one single-threaded io_context. Each direction
// buffers at most 4 MiB before a writer waits. Read deadlines are honoured (kTimeout);
// connection() is null.
#pragma once

#include <memory>
#include <utility>

#include "libp2p/net/stream.h"

namespace zv::speedwire {

std::pair<libp2p::StreamPtr, libp2p::StreamPtr> memoryStreamPair();

}  // namespace zv::speedwire
