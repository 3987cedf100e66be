// Certificates as a peer presents them in the TLS handshake, and the extension value alone.
#include <cstdlib>

#include "libp2p/tls/certificate.h"
#include "libp2p/tls/identity.h"

using namespace libp2p;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  if (auto k = tls::decodeSignedKey(input)) {
    // What decodes must encode back to the same bytes (DER is canonical).
    if (tls::encodeSignedKey(*k) != tls::Bytes(input.begin(), input.end())) std::abort();
  }
  std::vector<tls::Bytes> chain{tls::Bytes(input.begin(), input.end())};
  if (auto peer = tls::verifyPeerCertificates(chain)) {
    if (!peer->id.matches(peer->key)) std::abort();
  }
  return 0;
}
