// What the signal and its web service send: a registry reply fed in pieces of every size must
// end at the same byte as when fed whole, and the "/api/info" and relay-list readers must
// never crash on any text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/presence/registry_exchange.h"
#include "client/presence/relay_holds.h"
#include "client/presence/signal_discovery.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zv::presence;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  ReplyScanner whole;
  auto all = whole.feed(text);
  if (size > 0) {
    ReplyScanner pieces;
    const std::size_t step = 1 + data[0] % 7;
    std::optional<std::size_t> end;
    bool failed = false;
    for (std::size_t at = 0; at < size && !end && !failed; at += step) {
      auto r = pieces.feed(text.substr(at, step));
      if (!r) {
        failed = true;
      } else if (*r) {
        end = at + **r;
      }
    }
    if (all && *all && (failed || end != *all)) std::abort();
    if (all && *all) (void)decodeReply(whole.value());
  }

  (void)parseWebInfo("http://127.0.0.1:8080", text);
  std::vector<std::string> entries;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= size; ++i) {
    if (i == size || text[i] == '\n') {
      entries.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  auto relays = parseAnnouncedRelays(entries, nullptr);
  if (!sameRelays(relays, relays)) std::abort();
  return 0;
}
