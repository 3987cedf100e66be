// Multiaddr: a self-describing network address, "/ip4/1.2.3.4/tcp/4001/p2p/12D3KooW...",
// held in its binary form (<varint code><value>...). Parsing is bounded (kMaxSize bytes of
// binary, kMaxTextSize of text) and strict: unknown protocols and bad values are errors
// with a clear text, never a crash. Multiaddr is an immutable value, ordered and hashable.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "libp2p/crypto/peer_id.h"
#include "libp2p/multiaddr/protocols.h"
#include "libp2p/multiformats/bytes.h"

namespace libp2p {

class Multiaddr {
 public:
  static constexpr std::size_t kMaxSize = 1024;      // binary bytes
  // Text characters; large enough for the text of any address within kMaxSize bytes.
  static constexpr std::size_t kMaxTextSize = 8 * kMaxSize;

  struct Component {
    const multiaddr::ProtocolInfo* protocol = nullptr;  // never null in a parsed address
    Bytes value;                                        // binary value (empty if none)

    std::uint32_t code() const { return protocol->code; }
    std::string_view name() const { return protocol->name; }
    // The value as text ("1.2.3.4", "4001", a base58 peer id); "" for no value.
    std::string valueText() const;
  };

  Multiaddr() = default;  // empty address, text ""

  // Errors: kInvalid "invalid multiaddr \"TEXT\": <reason>" (unknown protocol, bad value,
  // missing value, no leading '/', too long).
  static zv::Result<Multiaddr> parse(std::string_view text);
  // Errors: kInvalid "invalid multiaddr bytes: <reason>".
  static zv::Result<Multiaddr> fromBytes(BytesView bytes);
  // /ip4/A/tcp/P or /ip6/A/tcp/P for an IP address in text form (same for "udp").
  static zv::Result<Multiaddr> fromIpPort(std::string_view ip, std::string_view transport,
                                          std::uint16_t port);
  // A one-component address from a code and its text value ("" for none).
  static zv::Result<Multiaddr> fromComponent(std::uint32_t code, std::string_view value);

  const Bytes& bytes() const { return bytes_; }
  std::string toString() const;
  bool empty() const { return bytes_.empty(); }

  std::vector<Component> components() const;
  bool hasProtocol(std::uint32_t code) const;
  // Text value of the first component with `code`; nullopt when absent. Components with no
  // value give "".
  std::optional<std::string> valueFor(std::uint32_t code) const;

  // This address followed by `inner`.
  Multiaddr encapsulate(const Multiaddr& inner) const;
  // Everything before the last occurrence of `inner` (as a whole component sequence); the
  // address unchanged when `inner` does not occur.
  Multiaddr decapsulate(const Multiaddr& inner) const;
  // Everything before the last component with `code`; unchanged when absent.
  Multiaddr decapsulateCode(std::uint32_t code) const;

  // The peer id of the last /p2p component; nullopt when there is none.
  std::optional<PeerId> peerId() const;
  // The address without its trailing /p2p/ID component (if the last component is p2p).
  Multiaddr withoutPeerId() const;

  friend bool operator==(const Multiaddr&, const Multiaddr&) = default;
  friend std::strong_ordering operator<=>(const Multiaddr& a, const Multiaddr& b) {
    return a.bytes_ <=> b.bytes_;
  }

 private:
  explicit Multiaddr(Bytes b) : bytes_(std::move(b)) {}
  Bytes bytes_;
};

}  // namespace libp2p

template <>
struct std::hash<libp2p::Multiaddr> {
  std::size_t operator()(const libp2p::Multiaddr& a) const noexcept;
};
