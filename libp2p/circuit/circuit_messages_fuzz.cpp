// Relay messages as a relay, a client or a target may send them: every decoder takes any
// bytes without crashing, and what decodes re-encodes to something that decodes the same.
#include <cstdlib>

#include "libp2p/circuit/messages.h"

using namespace libp2p;
using namespace libp2p::relay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const BytesView input(data, size);
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  if (auto req = decodeHopRequest(input); req && req->type == HopRequest::Type::kConnect) {
    auto again = decodeHopRequest(encodeConnect(req->target));
    if (!again || again->target != req->target) std::abort();
  }
  if (auto r = decodeReserveReply(input, PeerId(), now)) {
    if (r->relayAddrs.size() > kMaxAddrs) std::abort();
    auto again =
        decodeReserveReply(encodeReserveOk(r->expire, r->relayAddrs, r->limit), PeerId(), now);
    if (!again || again->relayAddrs != r->relayAddrs || again->expire != r->expire) std::abort();
  }
  (void)decodeConnectReply(input);
  if (auto s = decodeStopConnect(input)) {
    auto again = decodeStopConnect(encodeStopConnect(s->from, s->limit));
    if (!again || again->from != s->from) std::abort();
  }
  (void)decodeStopReply(input);
  if (auto a = Multiaddr::fromBytes(input)) (void)parseCircuitAddr(*a);
  return 0;
}
