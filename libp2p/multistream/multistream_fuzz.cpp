// Both negotiators fed peer bytes in chunks; they must fail cleanly or finish, and never
// consume more than they were given.
#include <cstdlib>

#include "libp2p/multistream/negotiator.h"

using namespace libp2p::multistream;

namespace {

// Plays the stream reader's part: inbox keeps what feed() left over and the next chunk goes behind
// it. Queued output counts as sent at once. An error from feed() ends the run quietly, while a
// broken promise of the negotiator aborts, which the fuzzer reports as a crash.
template <class N>
void drive(N& n, libp2p::BytesView input, std::size_t chunk) {
  libp2p::Bytes inbox;
  while (!input.empty()) {
    const std::size_t take = std::min(chunk, input.size());
    libp2p::append(inbox, input.first(take));
    input = input.subspan(take);
    auto r = n.feed(inbox);
    if (!r) return;
    if (r->consumed > inbox.size()) std::abort();
    inbox.erase(inbox.begin(), inbox.begin() + static_cast<std::ptrdiff_t>(r->consumed));
    n.sent(n.toSend().size());
    if (r->done) {
      if (!n.agreed()) std::abort();
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks a chunk size from 1 to 16, so 0x25 gives 37 % 16 + 1 = 6.
  const std::size_t chunk = data[0] % 16 + 1;
  const libp2p::BytesView input(data + 1, size - 1);
  ListenerNegotiator listener([](std::string_view p) { return p == "/echo/1.0.0"; },
                              [] { return std::vector<std::string>{"/echo/1.0.0"}; });
  drive(listener, input, chunk);
  DialerNegotiator dialer({"/yamux/1.0.0", "/mplex/6.7.0"});
  drive(dialer, input, chunk);
  return 0;
}
