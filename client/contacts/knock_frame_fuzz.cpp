// The knock handler reads one frame from any peer that opens a stream. The reader must never
// crash, never take a byte past the end of the frame, and read the same frame whatever the
// pieces the bytes arrive in; the first byte picks the piece size. A frame that completes is
// decoded as a request and as an answer, and a decoded record must survive a round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "client/contacts/knock_wire.h"
#include "core/json/gojson.h"
#include "core/json/record.h"

namespace {

struct Read {
  bool done = false;
  bool failed = false;
  std::size_t used = 0;
  std::string payload;
};

Read readAll(std::span<const std::uint8_t> bytes, std::size_t piece) {
  zv::contacts::FrameReader r;
  Read out;
  while (!r.done() && out.used < bytes.size()) {
    const std::size_t n = std::min(piece, bytes.size() - out.used);
    auto used = r.feed(bytes.subspan(out.used, n));
    if (!used) {
      out.failed = true;
      return out;
    }
    if (*used > n || *used == 0) std::abort();
    out.used += *used;
  }
  out.done = r.done();
  if (out.done) out.payload = r.payload();
  return out;
}

template <class T>
void roundTrip(const T& r) {
  const std::string text = zv::json::Marshal(toJson(r));
  T back;
  if (!zv::json::unmarshal(text, back) || zv::json::Marshal(toJson(back)) != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = std::size_t(data[0] % 16) + 1;
  std::span<const std::uint8_t> bytes(data + 1, size - 1);
  const Read a = readAll(bytes, piece);
  const Read b = readAll(bytes, bytes.size() + 1);
  if (a.done != b.done || a.failed != b.failed || a.payload != b.payload) std::abort();
  if (!a.done) return 0;
  if (a.payload.size() + 4 != a.used) std::abort();
  if (auto req = zv::contacts::decodeKnockReq(a.payload)) roundTrip(*req);
  if (auto ack = zv::contacts::decodeKnockAck(a.payload)) roundTrip(*ack);
  return 0;
}
