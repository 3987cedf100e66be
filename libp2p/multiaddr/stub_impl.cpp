/*
 * Defines the address, protocol-table and DNS functions with fixed answers that ignore their
 * arguments. Functions returning a Result report kUnsupported, while the others give false, null,
 * zero or an empty value. The protocol lookups have the same signatures as those in protocols.cpp,
 * so a program can link only one of the two files.
 */
#include "libp2p/multiaddr/address_class.h"
#include "libp2p/multiaddr/dns.h"
#include "libp2p/multiaddr/multiaddr.h"

namespace libp2p {
namespace {
// Shared by the functions that can report an error, so their callers see the same kind and text.
zv::Error unimpl() { return zv::makeError(zv::Errc::kUnsupported, "unimplemented"); }
}  // namespace
namespace multiaddr {
const ProtocolInfo* protocolByCode(std::uint64_t) { return nullptr; }
const ProtocolInfo* protocolByName(std::string_view) { return nullptr; }
bool isLoopback(const Multiaddr&) { return false; }
bool isPrivate(const Multiaddr&) { return false; }
bool isLinkLocal(const Multiaddr&) { return false; }
bool isUnspecified(const Multiaddr&) { return false; }
bool isPublic(const Multiaddr&) { return false; }
bool isCircuit(const Multiaddr&) { return false; }
zv::Result<std::vector<Multiaddr>> resolveDns(const Multiaddr&) { return unimpl(); }
}  // namespace multiaddr
std::string Multiaddr::Component::valueText() const { return {}; }
zv::Result<Multiaddr> Multiaddr::parse(std::string_view) { return unimpl(); }
zv::Result<Multiaddr> Multiaddr::fromBytes(BytesView) { return unimpl(); }
zv::Result<Multiaddr> Multiaddr::fromIpPort(std::string_view, std::string_view, std::uint16_t) {
  return unimpl();
}
zv::Result<Multiaddr> Multiaddr::fromComponent(std::uint32_t, std::string_view) { return unimpl(); }
std::string Multiaddr::toString() const { return {}; }
std::vector<Multiaddr::Component> Multiaddr::components() const { return {}; }
bool Multiaddr::hasProtocol(std::uint32_t) const { return false; }
std::optional<std::string> Multiaddr::valueFor(std::uint32_t) const { return {}; }
// The result is an empty address, not a copy of *this, even where the header promises an unchanged
// address.
Multiaddr Multiaddr::encapsulate(const Multiaddr&) const { return {}; }
Multiaddr Multiaddr::decapsulate(const Multiaddr&) const { return {}; }
Multiaddr Multiaddr::decapsulateCode(std::uint32_t) const { return {}; }
std::optional<PeerId> Multiaddr::peerId() const { return {}; }
Multiaddr Multiaddr::withoutPeerId() const { return {}; }
}  // namespace libp2p
// A constant still satisfies the rule that equal addresses hash alike, but it puts every key in
// one bucket.
std::size_t std::hash<libp2p::Multiaddr>::operator()(const libp2p::Multiaddr&) const noexcept {
  return 0;
}
