/*
 * Converts address lists to and from hole-punch protobufs, with the kMaxAddrs cap applied in both
 * directions.
 */
#include "libp2p/holepunch/messages.h"

#include "libp2p/proto/holepunch.pb.h"
#include "libp2p/proto/parse.h"

namespace libp2p::dcutr {

namespace pb = ::libp2p::pb::holepunch;

Bytes encodeConnect(const std::vector<Multiaddr>& addrs) {
  pb::HolePunch m;
  m.set_type(pb::HolePunch::CONNECT);
  for (const auto& a : addrs) {
    if (static_cast<std::size_t>(m.obsaddrs_size()) >= kMaxAddrs) break;
    m.add_obsaddrs(std::string(asString(a.bytes())));
  }
  return proto::serialize(m);
}

Bytes encodeSync() {
  pb::HolePunch m;
  m.set_type(pb::HolePunch::SYNC);
  return proto::serialize(m);
}

zv::Result<Message> decode(BytesView msg, Type want) {
  pb::HolePunch m;
  ZV_TRY_STATUS(proto::parseBounded(m, msg, kMaxMessageSize, "hole punch message"));
  // Compared as integers, so the values of Type must equal the protobuf enum's.
  if (static_cast<int>(m.type()) != static_cast<int>(want))
    return zv::makeError(zv::Errc::kProtocol, "unexpected hole punch message type");
  Message out{want, {}};
  for (const auto& raw : m.obsaddrs()) {
    // The cap counts decoded addresses, so undecodable entries use up no place: 3 bad ones
    // followed by 20 good ones still yield 16.
    if (out.addrs.size() >= kMaxAddrs) break;
    if (auto a = Multiaddr::fromBytes(asBytes(raw))) out.addrs.push_back(std::move(*a));
  }
  return out;
}

}  // namespace libp2p::dcutr
