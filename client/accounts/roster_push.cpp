/*
 * Accepts the account roster pushed by the signal and hands its bytes to the AccountArea. The
 * current signal is looked up anew for each stream, so a change of signal takes effect without
 * rebuilding the row. The area is held by reference and must outlive the handler and its running
 * reads.
 */
#include "client/accounts/roster_push.h"

#include "libp2p/net/connection.h"

namespace zv::accounts {
namespace {

libp2p::Task<void> takePush(AccountArea& area, std::optional<libp2p::PeerId> signal,
                            libp2p::StreamPtr s) {
  // Closes the stream on every way out, including refusal, a failed read and normal completion.
  struct Closer {
    libp2p::StreamPtr s;
    ~Closer() { s->close(); }
  } closer{s};
  auto conn = s->connection();
  if (!signal || !conn || !(conn->remotePeer() == *signal)) co_return;
  s->setDeadline(libp2p::Clock::now() + std::chrono::seconds(15));
  auto bytes = co_await libp2p::readToEnd(*s, kMaxRosterPushBytes);
  if (!bytes) co_return;
  area.acceptRosterPush(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

}  // namespace

p2p::StreamRow rosterPushRow(AccountArea& area,
                             std::function<std::optional<libp2p::PeerId>()> currentSignal) {
  auto handler = [&area, currentSignal = std::move(currentSignal)](libp2p::StreamPtr s) {
    return takePush(area, currentSignal ? currentSignal() : std::nullopt, std::move(s));
  };
  return p2p::StreamRow{std::string(kRosterPushProtocol), p2p::StreamRule{.allowLimited = true},
                        std::move(handler)};
}

}  // namespace zv::accounts
