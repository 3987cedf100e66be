/*
 * Builds the decider, the permit service and the owner's queues over one access manager and lends
 * them to the stream handlers. The rows share the decider and the permit service, but get the
 * queues as a raw pointer, so the queues must outlive the handlers.
 */
#include "client/authnet/listener_access.h"

#include "client/authnet/auth_streams.h"

namespace zv::authnet {

ListenerAccess::ListenerAccess(access::AuthManager& manager, Deps deps)
    : manager_(manager), decisions_(*deps.decisions), ownerWait_(deps.ownerWait) {
  access::AuthDecider::Deps dd;
  dd.manager = &manager;
  dd.resolveConn = deps.resolveConn;
  dd.redeemEmailCode = std::move(deps.redeemEmailCode);
  dd.offerEmailCode = std::move(deps.offerEmailCode);
  // Copied, because the permit service below takes the same hook and the log too.
  dd.event = deps.event;
  dd.log = deps.log;
  dd.ownerCanBeAsked = true;
  decider_ = std::make_shared<const access::AuthDecider>(std::move(dd));

  access::PermitService::Deps pd;
  pd.manager = &manager;
  pd.facts = std::move(deps.facts);
  pd.offered = std::move(deps.offered);
  pd.event = std::move(deps.event);
  pd.log = deps.log;
  permits_ = std::make_shared<access::PermitService>(std::move(pd));

  // The owner's queues answer the allowlist's approval hook and the permit protocol's
  // owner-approval function; the management API lists and resolves their entries.
  approvals::ApprovalQueues::Options o;
  o.limit = ownerWait_;
  o.log = deps.log;
  queues_ = std::make_unique<approvals::ApprovalQueues>(std::move(o));
  manager_.SetAuthorizedHook([q = queues_.get()](const std::string& userId, WallTime until) {
    q->releasePending(userId, until);
  });
  permits_->setOwnerAsks(true);
}

// The body runs before any member is destroyed, so the manager drops the hook's raw queue pointer
// while the queues still exist.
ListenerAccess::~ListenerAccess() { manager_.SetAuthorizedHook({}); }

std::vector<p2p::StreamRow> ListenerAccess::streamRows(const libp2p::PeerId& self) const {
  std::vector<p2p::StreamRow> rows{permitStreamRow(permits_, decisions_, queues_.get())};
  // Read when the rows are built: rows already handed out don't change if access control is
  // switched later.
  if (manager_.enabled()) {
    for (auto& r : authStreamRows(decider_, self, decisions_, queues_.get())) {
      rows.push_back(std::move(r));
    }
  }
  return rows;
}

}  // namespace zv::authnet
