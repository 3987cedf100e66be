// The stream-handler table: one row per protocol a host answers — its id, whether it may run
// over a limited (relayed) connection, the capability it serves or none (exempt: measurement,
// the handshake, permits), and the handler. An area contributes its rows; the composition root
// installs the table on a host (the listener host now, the dialer's path hosts later) through
// one wrapper that checks every stream in one place before the area's handler sees it:
//
//   p2p::HandlerTable table;
//   table.add(measure::streamRows(answerer));                    // each area's rows
//   table.add({"/halvik/chat/1.0.0", {.capability = "chat"}, chatHandler});
//   table.install(host, gate);                                   // in the rows' order
//
// The wrapper: the host refuses a row's protocol on a limited connection unless the row allows
// it; for a row with a capability, `gate.allowed(peer, capability)` must say yes — the peer's
// grant and the feature switch — or the stream is reset without reaching the handler, and the
// refusal is logged through `gate.refused`. Exempt rows run for any peer. A stream let through
// is listed in `gate.live` (when given) under whom it serves (`gate.who`) and its capability
// until its handler ends, so that taking the capability away ends it at once:
//
//   gate.live->end(userId, "files");   // the user's running shared-folder streams are reset
//
// Build the table at start-up; install() may be called on several hosts. rows() is for tests
// and listings (the test that opens every protocol as an unproven peer walks it).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libp2p/host/host.h"

namespace zv::p2p {

struct StreamRule {
  bool allowLimited = false;  // may run over a relayed connection
  std::string capability;     // empty: exempt
};

struct StreamRow {
  std::string protocol;
  StreamRule rule;
  libp2p::StreamHandler handler;
};

// The streams that gated rows are serving now. Any thread may call any method.
class LiveStreams {
 public:
  std::uint64_t add(std::string who, std::string capability, libp2p::StreamPtr s);
  void remove(std::uint64_t id);
  // Resets the streams serving `capability` for `who` (for everyone when `who` is empty);
  // returns how many.
  std::size_t end(std::string_view who, std::string_view capability);
  std::size_t count() const;

 private:
  struct Entry {
    std::string who;
    std::string capability;
    std::weak_ptr<libp2p::Stream> stream;
  };
  mutable std::mutex mu_;
  std::uint64_t next_ = 0;                  // guarded by mu_
  std::map<std::uint64_t, Entry> entries_;  // guarded by mu_
};

struct StreamGate {
  // Whether `peer` may use `capability` now; the reason when not. Rows without a capability
  // never ask. Empty: every capability row is refused.
  std::function<std::pair<bool, std::string>(const libp2p::PeerId& peer,
                                             std::string_view capability)>
      allowed;
  // Told about each refused stream (may be empty).
  std::function<void(const libp2p::PeerId& peer, std::string_view protocol, std::string_view why)>
      refused;
  // Whom a stream from `peer` serves (the user proven on the connection); the peer's id when
  // empty.
  std::function<std::string(const libp2p::PeerId& peer)> who;
  // Where streams let through are listed (may be null).
  std::shared_ptr<LiveStreams> live;
  // Given every stream let through, of exempt rows too, before its handler; the handler gets
  // what it returns (a byte-counting stream, for one). Empty: the stream as it came.
  std::function<libp2p::StreamPtr(libp2p::StreamPtr)> watch;
};

class HandlerTable {
 public:
  void add(StreamRow row);
  void add(std::vector<StreamRow> rows);
  const std::vector<StreamRow>& rows() const { return rows_; }
  // Sets every row's handler on the host, wrapped by the checks above.
  void install(libp2p::Host& host, const StreamGate& gate) const;

 private:
  std::vector<StreamRow> rows_;
};

// Installs rows that are all exempt (no gate needed), for tools and tests.
void installRows(libp2p::Host& host, const std::vector<StreamRow>& rows);

}  // namespace zv::p2p
