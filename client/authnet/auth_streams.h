// The listener's stream handlers of the authorisation handshake ("/halvik/auth/1.0.0",
// "/halvik/auth/2.0.0") and of standing permissions ("/halvik/permit/1.0.0"). Each handler
// reads one record, answers and closes. The steps of a decision that touch the state files
// run on the blocking pool given, off the connection's executor; a wait for the owner (up to
// 90 s) holds no thread: it waits in the owner's queues (`owner`; null means nobody can be
// asked). One deadline of 110 s covers each whole exchange.
#pragma once

#include <chrono>
#include <memory>

#include "client/access/auth_handshake_listener.h"
#include "client/access/permit_protocol.h"
#include "client/approvals/approval_queues.h"
#include "core/runtime/blocking_pool.h"
#include "libp2p/host/host.h"
#include "p2p/base/handler_table.h"

namespace zv::authnet {

inline constexpr std::chrono::seconds kListenerStreamDeadline{110};

libp2p::Task<void> handleAuthStream(libp2p::StreamPtr s,
                                    std::shared_ptr<const access::AuthDecider> decider,
                                    BlockingPool& pool, approvals::ApprovalQueues* owner);
libp2p::Task<void> handleAuthStreamV2(libp2p::StreamPtr s,
                                      std::shared_ptr<const access::AuthDecider> decider,
                                      BlockingPool& pool, approvals::ApprovalQueues* owner,
                                      std::string selfPeer);
libp2p::Task<void> handlePermitStream(libp2p::StreamPtr s,
                                      std::shared_ptr<const access::PermitService> permits,
                                      BlockingPool& pool, approvals::ApprovalQueues* owner);

// The handler-table rows of both handshake versions (answered for `self`) and of the permit
// protocol; exempt from grants: they are how a peer gets one.
std::vector<p2p::StreamRow> authStreamRows(std::shared_ptr<const access::AuthDecider> decider,
                                           const libp2p::PeerId& self, BlockingPool& pool,
                                           approvals::ApprovalQueues* owner);
p2p::StreamRow permitStreamRow(std::shared_ptr<const access::PermitService> permits,
                               BlockingPool& pool, approvals::ApprovalQueues* owner);

// Installs those rows on a host by themselves (tools and tests).
void registerAuthHandlers(libp2p::Host& host, std::shared_ptr<const access::AuthDecider> decider,
                          BlockingPool& pool, approvals::ApprovalQueues* owner);
void registerPermitHandler(libp2p::Host& host, std::shared_ptr<const access::PermitService> permits,
                           BlockingPool& pool, approvals::ApprovalQueues* owner);

// A context cancelled as soon as one read on the stream returns, for whatever reason: the
// dialer closed or reset the stream, or its deadline passed. Reads on the stream belong to
// this watcher from now on.
ContextPtr streamGone(const boost::asio::any_io_executor& ex, libp2p::StreamPtr s);

}  // namespace zv::authnet
