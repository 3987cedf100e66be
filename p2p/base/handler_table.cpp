/*
 * Puts a table of protocol handlers on a host and guards the rows that name a capability. An
 * incoming stream of such a row is checked by the gate, then wrapped by the watch, then listed,
 * and only then given to its handler; a refused one is reported and reset. LiveStreams holds the
 * list under a mutex, so that running streams can be reset by user and capability from another
 * thread.
 */
#include "p2p/base/handler_table.h"

#include <vector>

namespace zv::p2p {

void HandlerTable::add(StreamRow row) { rows_.push_back(std::move(row)); }

void HandlerTable::add(std::vector<StreamRow> rows) {
  for (auto& r : rows) rows_.push_back(std::move(r));
}

std::uint64_t LiveStreams::add(std::string who, std::string capability, libp2p::StreamPtr s) {
  std::lock_guard lock(mu_);
  // Ids start at 1 and are not reused, so a late remove() cannot hit a newer stream's entry.
  const std::uint64_t id = ++next_;
  // The entry keeps a weak pointer, so being listed does not keep a stream alive.
  entries_.emplace(id, Entry{std::move(who), std::move(capability), s});
  return id;
}

void LiveStreams::remove(std::uint64_t id) {
  std::lock_guard lock(mu_);
  entries_.erase(id);
}

std::size_t LiveStreams::end(std::string_view who, std::string_view capability) {
  // Strong pointers are gathered under the lock and reset after it is released. A reset that lets
  // a handler finish on this thread would reach remove(), which takes the same non-recursive
  // mutex. Entries are not erased here; each goes when its handler ends.
  std::vector<libp2p::StreamPtr> doomed;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, e] : entries_) {
      // Capability must match exactly, while an empty `who` matches everyone.
      if (e.capability != capability || (!who.empty() && e.who != who)) continue;
      if (auto s = e.stream.lock()) doomed.push_back(std::move(s));
    }
  }
  for (auto& s : doomed) s->reset();
  return doomed.size();
}

std::size_t LiveStreams::count() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

namespace {

// Runs a let-through stream's handler while it is listed.
libp2p::Task<void> listed(libp2p::Task<void> handler, std::shared_ptr<LiveStreams> live,
                          std::uint64_t id) {
  // A destructor does the removal, so the entry also goes when the handler throws. `live` is a
  // by-value parameter held in the coroutine frame, which keeps the reference here valid.
  struct Unlist {
    LiveStreams& live;
    std::uint64_t id;
    ~Unlist() { live.remove(id); }
  } unlist{*live, id};
  co_await std::move(handler);
}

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
      if (!gate.watch) {
        host.setStreamHandler(row.protocol, row.handler, opts);
      } else {
        // Exempt rows skip the gate and the live list, but their streams still pass through the
        // watch.
        host.setStreamHandler(
            row.protocol,
            [watch = gate.watch, handler = row.handler](libp2p::StreamPtr s) {
              return handler(watch(std::move(s)));
            },
            opts);
      }
      continue;
    }
    host.setStreamHandler(
        row.protocol,
        [gate, row](libp2p::StreamPtr s) -> libp2p::Task<void> {
          // This lambda is not itself a coroutine: the checks run at once and it returns another
          // task. The tasks made here get their values as arguments, so they do not depend on the
          // captures.
          auto conn = s->connection();
          if (!conn) {
            s->reset();
            // The caller expects a task even here, so one that does nothing is returned.
            return [](libp2p::StreamPtr) -> libp2p::Task<void> { co_return; }(std::move(s));
          }
          const libp2p::PeerId peer = conn->remotePeer();
          auto [ok, why] = gate.allowed ? gate.allowed(peer, row.rule.capability)
                                        : std::make_pair(false, std::string("no gate"));
          if (!ok) return refuse(std::move(s), gate, row.protocol, why, peer);
          // Wrapped before it is listed, so a later end() resets the wrapper, and a counting
          // stream gets to flush.
          if (gate.watch) s = gate.watch(std::move(s));
          if (!gate.live) return row.handler(std::move(s));
          // `s` is still needed for the entry, so it is moved to the handler only in the next
          // statement.
          const auto id =
              gate.live->add(gate.who ? gate.who(peer) : peer.toBase58(), row.rule.capability, s);
          return listed(row.handler(std::move(s)), gate.live, id);
        },
        opts);
  }
}

void installRows(libp2p::Host& host, const std::vector<StreamRow>& rows) {
  HandlerTable t;
  t.add(rows);
  // With an empty gate, a row that does name a capability would have all its streams refused.
  t.install(host, {});
}

}  // namespace zv::p2p
