// Relay answers from anyone: header, optional newline and gzip body, fed in pieces of any
// size. The reader never crashes, never hands on more than its bound, and its verdict does
// not depend on how the bytes were split.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "client/update/release_answer.h"

namespace {

struct Outcome {
  std::string error;
  std::uint64_t bytes = 0;
};

Outcome run(const std::uint8_t* data, std::size_t size, std::size_t piece) {
  Outcome o;
  zv::update::ReleaseAnswer answer({.header = [](const zv::wire::ReleaseResp&) {},
                                    .bodyStart = [] { return zv::okStatus(); },
                                    .body =
                                        [&o](std::span<const std::uint8_t> b) {
                                          o.bytes += b.size();
                                          return zv::okStatus();
                                        }},
                                   1 << 20);
  zv::Status st;
  for (std::size_t at = 0; at < size && st; at += piece) {
    st = answer.feed({data + at, std::min(piece, size - at)});
  }
  if (st) st = answer.finish();
  if (!st) o.error = st.error().text;
  if (o.bytes > (1u << 20)) std::abort();
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 7;
  const Outcome whole = run(data + 1, size - 1, size);
  const Outcome split = run(data + 1, size - 1, piece);
  if (whole.error != split.error) std::abort();
  if (whole.error.empty() && whole.bytes != split.bytes) std::abort();
  return 0;
}
