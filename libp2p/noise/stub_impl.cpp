/*
 * Supplies definitions for the framing, cipher and handshake interfaces that do no cryptography:
 * operations returning a Status or Result report kUnsupported through unimpl(), and the plain
 * queries return fixed or empty values. An XXHandshake can still be constructed and queried,
 * because its constructor allocates the State behind the getters. xx.cpp defines the same
 * XXHandshake and KeyPair members, so a binary can link one of the two files, not both.
 */
#include "libp2p/noise/cipher.h"
#include "libp2p/noise/handshake.h"
#include "libp2p/noise/xx.h"

namespace libp2p::noise {
namespace {
zv::Error unimpl() { return zv::makeError(zv::Errc::kUnsupported, "unimplemented"); }
}  // namespace
// Both framing helpers ignore their arguments: the output buffer keeps its contents, and
// nextFrame() returns nullopt even when the input holds data.
void appendFrame(Bytes&, BytesView) {}
std::optional<FrameView> nextFrame(BytesView) { return {}; }
struct CipherState::Ctx {};
CipherState::CipherState(const Key& key, Direction dir) : key_(key), dir_(dir) {}
CipherState::CipherState(CipherState&&) noexcept = default;
CipherState& CipherState::operator=(CipherState&&) noexcept = default;
CipherState::~CipherState() = default;
zv::Status CipherState::encrypt(BytesView, BytesView, std::uint8_t*) { return unimpl(); }
zv::Status CipherState::decrypt(BytesView, BytesView, std::uint8_t*) { return unimpl(); }
zv::Status Encryptor::encrypt(BytesView, Bytes&) { return unimpl(); }
zv::Status Decryptor::decrypt(BytesView, Bytes&) { return unimpl(); }
zv::Status Decryptor::decryptFrame(BytesView, Bytes&) { return unimpl(); }
KeyPair KeyPair::generate() { return {}; }
KeyPair KeyPair::fromPrivate(const DhKey&) { return {}; }
// Gives localStatic() and handshakeHash() storage to refer to, since they return references and
// cannot return a temporary.
struct XXHandshake::State {
  DhKey s{};
  std::array<std::uint8_t, 32> h{};
};
XXHandshake::XXHandshake(Role, XXOptions) : s_(std::make_unique<State>()) {}
XXHandshake::XXHandshake(XXHandshake&&) noexcept = default;
XXHandshake& XXHandshake::operator=(XXHandshake&&) noexcept = default;
XXHandshake::~XXHandshake() = default;
Role XXHandshake::role() const { return Role::kInitiator; }
// With wantsWrite() and complete() both false, a caller that follows them goes on to
// readMessage(), whose error ends the exchange.
bool XXHandshake::wantsWrite() const { return false; }
bool XXHandshake::complete() const { return false; }
const DhKey& XXHandshake::localStatic() const { return s_->s; }
std::optional<DhKey> XXHandshake::remoteStatic() const { return {}; }
const std::array<std::uint8_t, 32>& XXHandshake::handshakeHash() const { return s_->h; }
zv::Result<Bytes> XXHandshake::writeMessage(BytesView) { return unimpl(); }
zv::Result<Bytes> XXHandshake::readMessage(BytesView) { return unimpl(); }
zv::Result<std::pair<Key, Key>> XXHandshake::split() const { return unimpl(); }
struct Handshake::State {
  std::optional<PeerId> remote;
};
zv::Result<Handshake> Handshake::create(Role, HandshakeOptions) { return unimpl(); }
Handshake::Handshake(std::unique_ptr<State> s) : s_(std::move(s)) {}
Handshake::Handshake(Handshake&&) noexcept = default;
Handshake& Handshake::operator=(Handshake&&) noexcept = default;
Handshake::~Handshake() = default;
Role Handshake::role() const { return Role::kInitiator; }
bool Handshake::wantsWrite() const { return false; }
bool Handshake::complete() const { return false; }
zv::Result<Bytes> Handshake::writeMessage() { return unimpl(); }
zv::Status Handshake::readMessage(BytesView) { return unimpl(); }
const std::optional<PeerId>& Handshake::remotePeer() const { return s_->remote; }
zv::Result<Session> Handshake::finish() { return unimpl(); }
}  // namespace libp2p::noise
