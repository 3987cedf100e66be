// Keys, peer ids and the protobuf messages that carry them, as a peer or a key file sends them.
#include <cstdlib>

#include "libp2p/crypto/keys.h"
#include "libp2p/crypto/peer_id.h"
#include "libp2p/multiformats/multibase.h"
#include "libp2p/proto/circuit.pb.h"
#include "libp2p/proto/holepunch.pb.h"
#include "libp2p/proto/identify.pb.h"
#include "libp2p/proto/noise.pb.h"
#include "libp2p/proto/parse.h"

using namespace libp2p;

// Rejected input is a normal outcome and ends in return 0; a failed round trip or key match calls
// std::abort, which the fuzzer records as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const BytesView input(data, size);
  if (auto pub = PublicKey::unmarshal(input)) {
    (void)pub->verify(input, input);
    auto again = PublicKey::unmarshal(pub->marshal());
    // Compares the decoded keys, type and Data, rather than bytes, so an input whose re-encoding
    // differs from it still passes.
    if (!again || *again != *pub) std::abort();
    if (!PeerId::fromPublicKey(*pub).matches(*pub)) std::abort();
  }
  if (auto priv = PrivateKey::unmarshal(input)) {
    auto again = PrivateKey::unmarshal(priv->marshal());
    // A 32-byte seed is written back as 64 bytes, so the public keys are compared instead of the
    // encodings.
    if (!again || again->publicKey() != priv->publicKey()) std::abort();
  }
  if (auto id = PeerId::fromBytes(input)) {
    auto parsed = PeerId::parse(id->toBase58());
    if (!parsed || *parsed != *id) std::abort();
  }
  (void)PeerId::parse(asString(input));
  (void)multibase::decode(asString(input));

  // The parse results below are dropped: these calls only look for crashes, each with a size limit
  // passed in.
  pb::NoiseHandshakePayload noise;
  (void)proto::parseBounded(noise, input, 65535, "payload");
  pb::Identify identify;
  (void)proto::parseBounded(identify, input, 8192, "identify");
  pb::circuit::HopMessage hop;
  (void)proto::parseBounded(hop, input, 4096, "hop");
  pb::holepunch::HolePunch punch;
  (void)proto::parseBounded(punch, input, 4096, "holepunch");
  return 0;
}
