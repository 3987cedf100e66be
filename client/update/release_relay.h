// Fetching a release file from relays over "/halvik/release/1.0.0" instead of from the
// registry web service: the function behind the updater's relay-download hook.
//
// Each known relay is asked in turn (never in parallel) until one serves a file whose
// SHA-256, taken over the decompressed bytes, equals the expected digest (letter case aside).
// The file is streamed: decompressed, hashed and written to a temporary file
// ".halvik-update-relay-XXXXXX" in the given folder in one pass. No temporary file survives a
// failed attempt, and the update progress loses a failed attempt's bytes again.
//
// Log lines: "[update] got release "<name>" from relay <short id>" and "[update] relay <short
// id> did not serve "<name>": <error>".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/presence/peer_addrs.h"
#include "client/update/progress.h"
#include "client/update/relay_hook.h"
#include "core/base/context.h"
#include "core/base/result.h"
#include "libp2p/host/host.h"

namespace zv::update {

inline constexpr std::string_view kReleaseProtocol = "/halvik/release/1.0.0";

// The relays to ask, in order, read afresh at every download: the listener's held
// reservations, or the dialer side's known relays.
using RelayList = std::function<std::vector<presence::PeerAddrs>()>;

// One attempt: connect (10 s), then within 300 s open the stream (relayed connections
// allowed), send {"name"} and a line feed, read the answer (release_answer.h), write the
// file. Errors: "dial: ...", "open stream: ...", "send request: ...", "decode header: ...",
// "relay: <text>", "gzip open: ...", "create temp: ...", "stream body: ...", the close
// error, "sha256 mismatch: got <12 hex> want <12 hex>".
libp2p::Task<Result<std::string>> downloadReleaseFromOneRelay(ContextPtr ctx, libp2p::Host& host,
                                                              presence::PeerAddrs relay,
                                                              ProgressState& progress,
                                                              std::string name, std::string sha256,
                                                              std::string folder);

// Every relay in turn. Errors: "release-via-relay: not ready" (no host or no relay list),
// "release-via-relay: no known relays", the context's own reason when it ends between two
// relays, else the last relay's error.
libp2p::Task<Result<std::string>> downloadReleaseFromRelays(ContextPtr ctx, libp2p::HostPtr host,
                                                            RelayList relays,
                                                            ProgressState& progress,
                                                            std::string name, std::string sha256,
                                                            std::string folder);

// Installs the hook with a downloader bound to this host and relay list (the host is held
// weakly: a host that has gone makes the downloader "not ready").
void wireReleaseFromRelay(RelayDownloadHook& hook, std::weak_ptr<libp2p::Host> host,
                          RelayList relays, ProgressState& progress);

// The text of a digest mismatch, each digest cut to its first 12 characters (or fewer).
std::string digestMismatch(std::string_view got, std::string_view want);

}  // namespace zv::update
