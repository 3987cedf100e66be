// The stream watch and closer live with the other libp2p helpers (p2p/base/stream_watch.h);
// these names stay for the areas that use them.
#pragma once

#include "p2p/base/stream_watch.h"

namespace zv::stats {

using p2p::StreamCloser;
using p2p::StreamWatch;

}  // namespace zv::stats
