// Circuit relay v2 messages as bytes: what a client sends to a relay (hop protocol), what a
// relay sends to the target (stop protocol), and the checks on every answer. No I/O here;
// the client, the hop service and the tests build on these.
//
// Every message is a protobuf, length-prefixed on the stream, at most kMaxMessageSize
// bytes. Decoders return kProtocol for malformed or unexpected messages, kDenied (with the
// status name, e.g. "NO_RESERVATION") when the other side refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "libp2p/crypto/peer_id.h"
#include "libp2p/multiaddr/multiaddr.h"
#include "libp2p/multiformats/bytes.h"

namespace libp2p::relay {

inline constexpr std::string_view kHopProtocol = "/libp2p/circuit/relay/0.2.0/hop";
inline constexpr std::string_view kStopProtocol = "/libp2p/circuit/relay/0.2.0/stop";
inline constexpr std::size_t kMaxMessageSize = 4096;
inline constexpr std::size_t kMaxAddrs = 32;  // addresses kept from one message

// The wire status codes.
enum class Status : int {
  kOk = 100,
  kReservationRefused = 200,
  kResourceLimitExceeded = 201,
  kPermissionDenied = 202,
  kConnectionFailed = 203,
  kNoReservation = 204,
  kMalformedMessage = 400,
  kUnexpectedMessage = 401,
};
std::string statusName(int code);

// Limits a relay applies to each relayed connection; 0 means none.
struct Limit {
  std::chrono::seconds duration{0};
  uint64_t data = 0;  // bytes in each direction
  bool operator==(const Limit&) const = default;
};

struct Reservation {
  PeerId relay;
  std::chrono::system_clock::time_point expire;
  std::vector<Multiaddr> relayAddrs;  // the relay's public addresses, as it reported them
  std::optional<Limit> limit;
};

// --- client -> relay (hop) ---
Bytes encodeReserve();
Bytes encodeConnect(const PeerId& target);
// The relay's answer to RESERVE. Errors: kDenied "reservation refused: STATUS", kProtocol.
// An expiry that is not after `now` is an error too (kProtocol "reservation already expired").
zv::Result<Reservation> decodeReserveReply(BytesView msg, const PeerId& relay,
                                           std::chrono::system_clock::time_point now);
// The relay's answer to CONNECT: the limit of the circuit, if any.
zv::Result<std::optional<Limit>> decodeConnectReply(BytesView msg);

// --- relay side of hop ---
struct HopRequest {
  enum class Type { kReserve, kConnect } type;
  PeerId target;  // kConnect only
};
zv::Result<HopRequest> decodeHopRequest(BytesView msg);
Bytes encodeHopStatus(Status s);
Bytes encodeReserveOk(std::chrono::system_clock::time_point expire,
                      const std::vector<Multiaddr>& relayAddrs, const std::optional<Limit>& limit);
Bytes encodeConnectOk(const std::optional<Limit>& limit);

// --- relay -> target (stop) ---
Bytes encodeStopConnect(const PeerId& from, const std::optional<Limit>& limit);
struct StopRequest {
  PeerId from;
  std::optional<Limit> limit;
};
zv::Result<StopRequest> decodeStopConnect(BytesView msg);
Bytes encodeStopStatus(Status s);
// The target's answer. Errors: kDenied "circuit refused by target: STATUS", kProtocol.
zv::Status decodeStopReply(BytesView msg);

// The circuit address of `target` through a relay address that ends in /p2p/RELAY:
// RELAYADDR/p2p-circuit/p2p/TARGET.
Multiaddr circuitAddr(const Multiaddr& relayAddr, const PeerId& target);

// The parts of a circuit address. `target` is empty for the registered form
// <relay addr>/p2p/RELAY/p2p-circuit. Errors: kInvalid when it is no circuit address or
// names no relay.
struct CircuitAddr {
  Multiaddr relayAddr;  // everything before /p2p-circuit, ending in /p2p/RELAY
  PeerId relay;
  PeerId target;
};
zv::Result<CircuitAddr> parseCircuitAddr(const Multiaddr& a);

}  // namespace libp2p::relay
