// Multiaddr parsing from text and from bytes; whatever parses must round-trip exactly.
#include <cstdlib>

#include "libp2p/multiaddr/address_class.h"
#include "libp2p/multiaddr/multiaddr.h"

using libp2p::Multiaddr;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const libp2p::BytesView bytes(data, size);
  // Equality compares only the stored bytes, so text printed from a decoded address must parse
  // back to those same bytes.
  if (auto a = Multiaddr::fromBytes(bytes)) {
    auto again = Multiaddr::parse(a->toString());
    if (!again || *again != *a) std::abort();
    (void)a->components();
    (void)a->peerId();
    (void)libp2p::multiaddr::isPublic(*a);
    (void)a->decapsulate(*a);
  }
  // The input text itself is not compared with toString(), because parsing also accepts other
  // spellings, such as a trailing slash or /ipfs/.
  if (auto t = Multiaddr::parse(libp2p::asString(bytes))) {
    auto back = Multiaddr::fromBytes(t->bytes());
    if (!back || *back != *t) std::abort();
    auto text = Multiaddr::parse(t->toString());
    if (!text || *text != *t) std::abort();
  }
  return 0;
}
