// Feeds arbitrary peer bytes to a yamux session, with the application reading, writing
// and opening streams in between, and checks that the session stays within its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "libp2p/yamux/session.h"

using namespace libp2p::yamux;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Config cfg;
  cfg.maxStreams = 16;
  Session s(size % 2 ? Role::kClient : Role::kServer, cfg);
  std::uint8_t buf[4096] = {};
  std::size_t at = 0;
  while (at < size) {
    // One control byte, then a chunk of wire bytes of the length it names.
    auto ctl = data[at++];
    auto n = std::min<std::size_t>(ctl & 0x3f, size - at);
    if (!s.feed({data + at, n})) return 0;  // a protocol error ends the session
    at += n;
    while (auto id = s.acceptStream()) {
      (void)s.write(*id, {buf, std::size_t(ctl)});
    }
    for (auto id : s.takeChangedStreams()) {
      if (!s.knows(id)) continue;
      (void)s.takeDelivered(id);
      (void)s.read(id, buf);
      if (ctl & 0x10) s.lendReadBuffer(id, {buf, sizeof buf});
      if (ctl & 0x40) s.closeWrite(id);
      if ((ctl & 0xc0) == 0xc0) s.release(id);
    }
    if (ctl == 0x80) (void)s.openStream();
    if (ctl == 0x81) s.ping(ctl);
    if (s.streamCount() > cfg.maxStreams) std::abort();
    if (ctl & 0x20) s.consumeOutput(s.output().size());
    if (ctl == 0x82) {
      // Output handed over whole, as the connection does, must account for every byte.
      auto before = s.outputSize();
      auto piece = s.takeOutput();
      if (s.outputSize() + piece.size() != before) std::abort();
      s.recycleOutput(std::move(piece));
    }
  }
  return 0;
}
