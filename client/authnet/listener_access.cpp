#include "client/authnet/listener_access.h"

#include "client/authnet/auth_streams.h"

namespace zv::authnet {

ListenerAccess::ListenerAccess(access::AuthManager& manager, Deps deps)
    : manager_(manager), decisions_(*deps.decisions), ownerWait_(deps.ownerWait) {
  access::AuthDecider::Deps dd;
  dd.manager = &manager;
  dd.resolveConn = deps.resolveConn;
  dd.event = deps.event;
  decider_ = std::make_shared<const access::AuthDecider>(std::move(dd));

  access::PermitService::Deps pd;
  pd.manager = &manager;
  pd.facts = std::move(deps.facts);
  pd.offered = std::move(deps.offered);
  pd.event = std::move(deps.event);
  permits_ = std::make_shared<access::PermitService>(std::move(pd));

  // The owner's queues answer the allowlist's approval hook and the permit protocol's
  // owner-approval function; the management API lists and resolves their entries.
  approvals::ApprovalQueues::Options o;
  o.limit = ownerWait_;
  queues_ = std::make_unique<approvals::ApprovalQueues>(std::move(o));
  queues_->wireApprovals(manager_);
  queues_->wirePermits(*permits_);
}

std::vector<p2p::StreamRow> ListenerAccess::streamRows(const libp2p::PeerId& self) const {
  std::vector<p2p::StreamRow> rows{permitStreamRow(permits_, decisions_)};
  if (manager_.enabled()) {
    for (auto& r : authStreamRows(decider_, self, decisions_)) rows.push_back(std::move(r));
  }
  return rows;
}

}  // namespace zv::authnet
