// DCUtR (/libp2p/dcutr) messages: CONNECT carries the sender's addresses, SYNC starts the
// simultaneous dial. Length-prefixed protobufs of at most kMaxMessageSize bytes; at most
// kMaxAddrs addresses are kept from one message, and undecodable ones are skipped.
#pragma once

#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "libp2p/multiaddr/multiaddr.h"
#include "libp2p/multiformats/bytes.h"

namespace libp2p::dcutr {

inline constexpr std::string_view kProtocol = "/libp2p/dcutr";
inline constexpr std::size_t kMaxMessageSize = 4096;
inline constexpr std::size_t kMaxAddrs = 16;

enum class Type { kConnect = 100, kSync = 300 };

struct Message {
  Type type;
  std::vector<Multiaddr> addrs;
};

Bytes encodeConnect(const std::vector<Multiaddr>& addrs);
Bytes encodeSync();
// Errors: kTooLarge, kProtocol "malformed hole punch message", "unexpected hole punch
// message type" (when `want` differs).
zv::Result<Message> decode(BytesView msg, Type want);

}  // namespace libp2p::dcutr
