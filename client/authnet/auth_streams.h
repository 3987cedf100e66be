// The listener's stream handlers of the authorisation handshake ("/halvik/auth/1.0.0",
// "/halvik/auth/2.0.0") and of standing permissions ("/halvik/permit/1.0.0"). Each handler
// reads one record, answers and closes; the owner's decision, which may take up to 90 s, runs
// off the connection's executor. One deadline of 110 s covers each whole exchange.
#pragma once

#include <chrono>
#include <memory>

#include "client/access/auth_handshake_listener.h"
#include "client/access/permit_protocol.h"
#include "libp2p/host/host.h"

namespace zv::authnet {

inline constexpr std::chrono::seconds kListenerStreamDeadline{110};

libp2p::Task<void> handleAuthStream(libp2p::StreamPtr s,
                                    std::shared_ptr<const access::AuthDecider> decider);
libp2p::Task<void> handleAuthStreamV2(libp2p::StreamPtr s,
                                      std::shared_ptr<const access::AuthDecider> decider,
                                      std::string selfPeer);
libp2p::Task<void> handlePermitStream(libp2p::StreamPtr s,
                                      std::shared_ptr<const access::PermitService> permits);

// Registers both handshake versions on the host (after every other handler).
void registerAuthHandlers(libp2p::Host& host, std::shared_ptr<const access::AuthDecider> decider);
void registerPermitHandler(libp2p::Host& host,
                           std::shared_ptr<const access::PermitService> permits);

// A context cancelled as soon as one read on the stream returns, for whatever reason: the
// dialer closed or reset the stream, or its deadline passed. Reads on the stream belong to
// this watcher from now on.
ContextPtr streamGone(const boost::asio::any_io_executor& ex, libp2p::StreamPtr s);

}  // namespace zv::authnet
