/*
 * Turns relay messages into protobuf bytes and back into plain structs, and joins and splits
 * circuit addresses. A decoder parses under the size bound, checks the message type, then the
 * status or the required fields, and fills its result last; the first check that fails ends it
 * with an error. Encoders have no error path and trust the values they are given. Limits go
 * through toPb and fromPb in both protocols. No state is kept between calls.
 */
#include "libp2p/circuit/messages.h"

#include "libp2p/multiaddr/protocols.h"
#include "libp2p/proto/circuit.pb.h"
#include "libp2p/proto/parse.h"

namespace libp2p::relay {
namespace {

namespace pb = ::libp2p::pb::circuit;
using zv::Errc;
using zv::makeError;

// The presence flag is passed apart because the protobuf getter hands out a default message when
// the field is absent. Without it "no limit sent" would look like a Limit of zeros, which is what
// a limit that is present but empty gives.
std::optional<Limit> fromPb(bool has, const pb::Limit& l) {
  if (!has) return std::nullopt;
  return Limit{std::chrono::seconds(l.duration()), l.data()};
}

// Needs a limit that holds a value; callers test that first. Zero fields stay unset, so Limit{60s,
// 0} writes only the duration and still reads back with data 0.
void toPb(const std::optional<Limit>& l, pb::Limit* out) {
  if (l->duration.count() > 0) out->set_duration(static_cast<uint32_t>(l->duration.count()));
  if (l->data > 0) out->set_data(l->data);
}

// `what` names the message in the error text. The decoders keep that text but report kProtocol as
// the kind.
zv::Result<PeerId> peerFromBytes(const std::string& id, std::string_view what) {
  auto p = PeerId::fromBytes(asBytes(id));
  if (!p) return zv::wrap(p.error(), std::string("bad peer id in ") + std::string(what));
  return p;
}

// Takes the status as a plain int, so a number outside our Status enum can be reported too. Status
// 204 on a connect gives "relay refused the circuit: NO_RESERVATION".
zv::Error refused(std::string_view what, int status) {
  return makeError(Errc::kDenied, std::string(what) + ": " + statusName(status));
}

}  // namespace

// The number comes from the other side, so it may have no case here: 300 gives "status 300".
std::string statusName(int code) {
  switch (code) {
    case 0:
      return "UNUSED";
    case 100:
      return "OK";
    case 200:
      return "RESERVATION_REFUSED";
    case 201:
      return "RESOURCE_LIMIT_EXCEEDED";
    case 202:
      return "PERMISSION_DENIED";
    case 203:
      return "CONNECTION_FAILED";
    case 204:
      return "NO_RESERVATION";
    case 400:
      return "MALFORMED_MESSAGE";
    case 401:
      return "UNEXPECTED_MESSAGE";
  }
  return "status " + std::to_string(code);
}

// decodeHopRequest looks at nothing but the type of a RESERVE, so no other field is set.
Bytes encodeReserve() {
  pb::HopMessage m;
  m.set_type(pb::HopMessage::RESERVE);
  return proto::serialize(m);
}

Bytes encodeConnect(const PeerId& target) {
  pb::HopMessage m;
  m.set_type(pb::HopMessage::CONNECT);
  const auto& id = target.bytes();
  m.mutable_peer()->set_id(std::string(asString(id)));
  return proto::serialize(m);
}

// `relay` is not in the message: the caller says whom it asked, and the value goes into the result
// unchecked.
zv::Result<Reservation> decodeReserveReply(BytesView msg, const PeerId& relay,
                                           std::chrono::system_clock::time_point now) {
  pb::HopMessage m;
  ZV_TRY_STATUS(proto::parseBounded(m, msg, kMaxMessageSize, "hop message"));
  if (m.type() != pb::HopMessage::STATUS)
    return makeError(Errc::kProtocol, "reserve: unexpected hop message type");
  // Must come before the reservation check: a refusal carries no reservation and would otherwise
  // be reported as kProtocol instead of kDenied.
  if (m.status() != pb::OK) return refused("reservation refused", m.status());
  if (!m.has_reservation())
    return makeError(Errc::kProtocol, "reserve: answer without a reservation");
  Reservation r;
  r.relay = relay;
  // Capped at the latest second the clock's time point holds (in 2262): a later one would
  // overflow its nanoseconds.
  constexpr auto kLatest =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max());
  // The minimum is taken on the unsigned value, before the cast. Cast first, 2^64-1 would become
  // -1 and look long expired; this way it becomes the cap, 9223372036 seconds when the clock ticks
  // in nanoseconds.
  r.expire = std::chrono::system_clock::time_point(std::chrono::seconds(static_cast<int64_t>(
      std::min<uint64_t>(m.reservation().expire(), static_cast<uint64_t>(kLatest.count())))));
  // An expiry equal to `now` counts as expired. A missing expiry reads as 0, the epoch, and ends
  // here as well.
  if (r.expire <= now) return makeError(Errc::kProtocol, "reservation already expired");
  for (const auto& raw : m.reservation().addrs()) {
    // Counts the addresses kept, not those read, so bad ones use up no place. Anything after the
    // 32nd good address is ignored without an error.
    if (r.relayAddrs.size() >= kMaxAddrs) break;
    auto a = Multiaddr::fromBytes(asBytes(raw));
    if (a) r.relayAddrs.push_back(std::move(*a));  // a bad address is skipped, not fatal
  }
  r.limit = fromPb(m.has_limit(), m.limit());
  return r;
}

// Two layers to test: the result says whether the relay agreed, and an empty optional inside a
// good result says the circuit has no limit.
zv::Result<std::optional<Limit>> decodeConnectReply(BytesView msg) {
  pb::HopMessage m;
  ZV_TRY_STATUS(proto::parseBounded(m, msg, kMaxMessageSize, "hop message"));
  if (m.type() != pb::HopMessage::STATUS)
    return makeError(Errc::kProtocol, "connect: unexpected hop message type");
  if (m.status() != pb::OK) return refused("relay refused the circuit", m.status());
  return fromPb(m.has_limit(), m.limit());
}

zv::Result<HopRequest> decodeHopRequest(BytesView msg) {
  pb::HopMessage m;
  ZV_TRY_STATUS(proto::parseBounded(m, msg, kMaxMessageSize, "hop message"));
  // An unset enum field reads as its default value, so without this check an empty message could
  // pass for a real request.
  if (!m.has_type()) return makeError(Errc::kProtocol, "hop message without a type");
  switch (m.type()) {
    case pb::HopMessage::RESERVE:
      return HopRequest{HopRequest::Type::kReserve, PeerId()};
    case pb::HopMessage::CONNECT: {
      if (!m.has_peer()) return makeError(Errc::kProtocol, "connect without a peer");
      auto p = peerFromBytes(m.peer().id(), "connect");
      // Only the text of the inner error is kept; the kind becomes kProtocol, as for other
      // malformed requests.
      if (!p) return makeError(Errc::kProtocol, p.error().text);
      return HopRequest{HopRequest::Type::kConnect, *p};
    }
    // STATUS lands here: it is a hop message, but an answer and not a request.
    default:
      return makeError(Errc::kProtocol, "unexpected hop message type");
  }
}

// Sends a status and nothing else, which suits refusals. With kOk, decodeConnectReply takes it as
// a circuit without a limit, while decodeReserveReply rejects it for lack of a reservation.
Bytes encodeHopStatus(Status s) {
  pb::HopMessage m;
  m.set_type(pb::HopMessage::STATUS);
  m.set_status(static_cast<pb::Status>(s));
  return proto::serialize(m);
}

Bytes encodeReserveOk(std::chrono::system_clock::time_point expire,
                      const std::vector<Multiaddr>& relayAddrs, const std::optional<Limit>& limit) {
  pb::HopMessage m;
  m.set_type(pb::HopMessage::STATUS);
  m.set_status(pb::OK);
  auto* r = m.mutable_reservation();
  // Fractions of a second are cut off: 10.9 s is sent as 10. Only an expiry in whole seconds
  // survives a round trip unchanged.
  r->set_expire(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(expire.time_since_epoch()).count()));
  for (const auto& a : relayAddrs) r->add_addrs(std::string(asString(a.bytes())));
  // Calling mutable_limit marks the field as present, so it must not run when there is no limit.
  if (limit) toPb(limit, m.mutable_limit());
  return proto::serialize(m);
}

Bytes encodeConnectOk(const std::optional<Limit>& limit) {
  pb::HopMessage m;
  m.set_type(pb::HopMessage::STATUS);
  m.set_status(pb::OK);
  if (limit) toPb(limit, m.mutable_limit());
  return proto::serialize(m);
}

Bytes encodeStopConnect(const PeerId& from, const std::optional<Limit>& limit) {
  pb::StopMessage m;
  m.set_type(pb::StopMessage::CONNECT);
  const auto& id = from.bytes();
  m.mutable_peer()->set_id(std::string(asString(id)));
  if (limit) toPb(limit, m.mutable_limit());
  return proto::serialize(m);
}

zv::Result<StopRequest> decodeStopConnect(BytesView msg) {
  pb::StopMessage m;
  ZV_TRY_STATUS(proto::parseBounded(m, msg, kMaxMessageSize, "stop message"));
  if (m.type() != pb::StopMessage::CONNECT)
    return makeError(Errc::kProtocol, "unexpected stop message type");
  if (!m.has_peer()) return makeError(Errc::kProtocol, "stop connect without a peer");
  auto p = peerFromBytes(m.peer().id(), "stop connect");
  if (!p) return makeError(Errc::kProtocol, p.error().text);
  // A missing limit is no error here; a missing peer is.
  return StopRequest{*p, fromPb(m.has_limit(), m.limit())};
}

Bytes encodeStopStatus(Status s) {
  pb::StopMessage m;
  m.set_type(pb::StopMessage::STATUS);
  m.set_status(static_cast<pb::Status>(s));
  return proto::serialize(m);
}

zv::Status decodeStopReply(BytesView msg) {
  pb::StopMessage m;
  ZV_TRY_STATUS(proto::parseBounded(m, msg, kMaxMessageSize, "stop message"));
  if (m.type() != pb::StopMessage::STATUS)
    return makeError(Errc::kProtocol, "unexpected stop message type");
  if (m.status() != pb::OK) return refused("circuit refused by target", m.status());
  return {};
}

// Does not check that relayAddr ends in the relay's id. If it does not, parseCircuitAddr refuses
// the address built here.
Multiaddr circuitAddr(const Multiaddr& relayAddr, const PeerId& target) {
  return relayAddr.encapsulate(*Multiaddr::fromComponent(multiaddr::kP2pCircuit, ""))
      .encapsulate(*Multiaddr::fromComponent(multiaddr::kP2p, target.toBase58()));
}

zv::Result<CircuitAddr> parseCircuitAddr(const Multiaddr& a) {
  auto comps = a.components();
  // The component count stands for "not found". In /ip4/A/tcp/P/p2p/RELAY/p2p-circuit/p2p/TARGET
  // there are 5 components and `at` becomes 3.
  std::size_t at = comps.size();
  for (std::size_t i = 0; i < comps.size(); ++i)
    if (comps[i].code() == multiaddr::kP2pCircuit) {
      at = i;
      break;
    }
  if (at == comps.size())
    return makeError(Errc::kInvalid, "not a circuit address: " + a.toString());
  CircuitAddr out;
  out.relayAddr = a.decapsulateCode(multiaddr::kP2pCircuit);
  // decapsulateCode cuts at the last p2p-circuit; a nested circuit is not supported.
  if (out.relayAddr.hasProtocol(multiaddr::kP2pCircuit))
    return makeError(Errc::kInvalid, "nested circuit address: " + a.toString());
  auto relay = out.relayAddr.peerId();
  // The test for 0 has to precede comps[at - 1], which would otherwise index out of range. The
  // last test wants the id right before the circuit, so /p2p/RELAY/tcp/1/p2p-circuit is refused
  // although it holds an id.
  if (!relay || at == 0 || comps[at - 1].code() != multiaddr::kP2p)
    return makeError(Errc::kInvalid, "circuit address names no relay: " + a.toString());
  out.relay = *relay;
  // After the circuit comes either nothing, which leaves the target empty, or exactly one p2p
  // component. With 5 components and `at` 3, at + 2 is 5 and the address passes.
  if (at + 1 < comps.size()) {
    if (at + 2 != comps.size() || comps[at + 1].code() != multiaddr::kP2p)
      return makeError(Errc::kInvalid, "bad circuit address: " + a.toString());
    out.target = *a.peerId();
  }
  return out;
}

}  // namespace libp2p::relay
