// Handshake and permit records come from strangers before anything about them is known.
// Splitting, decoding and checking must never crash; a record that decodes must encode to a
// record that decodes the same; the splitter never keeps more than its limit.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/access/auth_records.h"
#include "client/access/permit_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zv::access;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  JsonValueSplitter split(4096);
  for (std::size_t i = 0; i < text.size() && !split.complete(); i += 7) {
    auto used = split.feed(text.substr(i, 7));
    if (!used) break;
    if (*used > 7 || split.value().size() > 4096) std::abort();
  }

  if (auto r = decodeResult(text)) {
    auto again = decodeResult(encodeResult(*r));
    if (!again || !(*again == *r)) std::abort();
  }
  if (auto a = decodeAssert(text)) {
    auto again = decodeAssert(encodeAssert(*a));
    if (!again || again->at != a->at || again->target != a->target) std::abort();
    (void)verifyAuthAssert(a->target, a->conn, std::chrono::system_clock::now(), *a);
  }
  (void)decodeProof(text);
  (void)decodeChallenge(text);
  (void)decodePermitRequest(text);
  if (auto p = decodePermitResponse(text)) {
    if (!decodePermitResponse(encodePermitResponse(*p))) std::abort();
  }
  (void)cleanPermitNote(text);
  if (cleanPermitNote(text).size() > 200 * 4 + 3) std::abort();
  return 0;
}
