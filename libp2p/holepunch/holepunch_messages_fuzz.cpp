// Hole-punch messages from a peer: any bytes decode or fail cleanly, and a decoded CONNECT
// re-encodes to the same addresses.
#include <cstdlib>

#include "libp2p/holepunch/messages.h"

using namespace libp2p;
using namespace libp2p::dcutr;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const BytesView input(data, size);
  if (auto m = decode(input, Type::kConnect)) {
    if (m->addrs.size() > kMaxAddrs) std::abort();
    auto again = decode(encodeConnect(m->addrs), Type::kConnect);
    if (!again || again->addrs != m->addrs) std::abort();
  }
  (void)decode(input, Type::kSync);
  return 0;
}
