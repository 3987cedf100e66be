#include "p2p/base/handler_table.h"

namespace zv::p2p {

void HandlerTable::add(StreamRow row) { rows_.push_back(std::move(row)); }

void HandlerTable::add(std::vector<StreamRow> rows) {
  for (auto& r : rows) rows_.push_back(std::move(r));
}

namespace {

libp2p::Task<void> refuse(libp2p::StreamPtr s, StreamGate gate, std::string protocol,
                          std::string why, libp2p::PeerId peer) {
  if (gate.refused) gate.refused(peer, protocol, why);
  s->reset();
  co_return;
}

}  // namespace

void HandlerTable::install(libp2p::Host& host, const StreamGate& gate) const {
  for (const auto& row : rows_) {
    libp2p::HandlerOptions opts{.allowLimited = row.rule.allowLimited};
    if (row.rule.capability.empty()) {
      host.setStreamHandler(row.protocol, row.handler, opts);
      continue;
    }
    host.setStreamHandler(
        row.protocol,
        [gate, row](libp2p::StreamPtr s) -> libp2p::Task<void> {
          auto conn = s->connection();
          if (!conn) {
            s->reset();
            return [](libp2p::StreamPtr) -> libp2p::Task<void> { co_return; }(std::move(s));
          }
          const libp2p::PeerId peer = conn->remotePeer();
          auto [ok, why] = gate.allowed ? gate.allowed(peer, row.rule.capability)
                                        : std::make_pair(false, std::string("no gate"));
          if (!ok) return refuse(std::move(s), gate, row.protocol, why, peer);
          return row.handler(std::move(s));
        },
        opts);
  }
}

void installRows(libp2p::Host& host, const std::vector<StreamRow>& rows) {
  HandlerTable t;
  t.add(rows);
  t.install(host, {});
}

}  // namespace zv::p2p
