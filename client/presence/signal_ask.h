// `askSignal`: one request to the signal this machine is registered with, over
// "/halvik/registry/1.0.0" on a fresh stream of the listener host (which dials the signal when
// it is not connected). The asker fills in "tenant" (the -tenant flag) and "app" ("zarvane");
// the caller gives the command and its fields. Peer look-ups ("where"), and later contact
// codes, held mail and mailed knocks, go through it.
//
//   auto ask = presence->asker();                    // copyable; any thread
//   auto resp = co_await ask(req, std::chrono::seconds(15));
//
// The request and the reply each get `limit` (opening the stream included). Errors: kClosed
// "not connected to a signal yet" before the signal loop has found one, those of the stream
// ("open registry stream: ...", "write request: ...", "read reply: ..."), and "decode reply:
// ...". A refusal ("ok" false) is a reply, not an error. An asker holds only what it needs
// to run, so one may outlive the presence that made it.
#pragma once

#include <chrono>
#include <functional>

#include "core/base/result.h"
#include "core/wire/signal_records.h"
#include "libp2p/net/stream.h"

namespace zv::presence {

inline constexpr std::string_view kNoSignalYet = "not connected to a signal yet";

using SignalAsk = std::function<libp2p::Task<Result<wire::RegistryResp>>(
    wire::RegistryReq req, std::chrono::seconds limit)>;

}  // namespace zv::presence
