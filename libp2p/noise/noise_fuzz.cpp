// Noise input from a peer: handshake messages read by either role, and transport frames.
#include "libp2p/noise/handshake.h"

using namespace libp2p;
using namespace libp2p::noise;

namespace {

const PrivateKey& identity() {
  static const PrivateKey key = *PrivateKey::ed25519FromSeed(Bytes(32, 7));
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const BytesView input(data, size);

  // Message 1 as the responder reads it, then our message 2.
  if (auto resp = Handshake::create(Role::kResponder, {identity(), {}, {}, {}})) {
    if (resp->readMessage(input)) (void)resp->writeMessage();
  }
  // Message 2 as the initiator reads it.
  if (auto init = Handshake::create(Role::kInitiator, {identity(), {}, {}, {}})) {
    (void)init->writeMessage();
    (void)init->readMessage(input);
  }
  // The input as the decrypted payload of a genuine message 2, so the payload checks
  // (protobuf, identity key, signature) see it past the encryption.
  if (auto init = Handshake::create(Role::kInitiator, {identity(), {}, {}, {}})) {
    XXHandshake raw(Role::kResponder, {});
    if (auto m1 = init->writeMessage(); m1 && raw.readMessage(*m1)) {
      if (auto m2 = raw.writeMessage(input)) (void)init->readMessage(*m2);
    }
  }
  // Transport frames, split at a point chosen by the input.
  Key key{};
  Decryptor dec(key);
  Bytes out;
  const std::size_t cut = size ? data[0] % (size + 1) : 0;
  if (dec.decrypt(input.first(cut), out)) (void)dec.decrypt(input.subspan(cut), out);
  return 0;
}
