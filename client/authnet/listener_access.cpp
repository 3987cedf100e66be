#include "client/authnet/listener_access.h"

#include "client/approvals/approval_routes.h"
#include "client/approvals/permit_routes.h"
#include "client/authnet/auth_streams.h"

namespace zv::authnet {

ListenerAccess::ListenerAccess(libp2p::Host& host, access::AuthManager& manager, Deps deps)
    : manager_(manager), ownerWait_(deps.ownerWait) {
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

  registerPermitHandler(host, permits_);
  if (manager.enabled()) registerAuthHandlers(host, decider_);
}

void ListenerAccess::attachWeb(api::listenerWeb& web) {
  approvals::ApprovalQueues::Options o;
  o.limit = ownerWait_;
  o.ids = [&web] { return web.nextRequestId(); };
  queues_ = std::make_unique<approvals::ApprovalQueues>(std::move(o));
  queues_->wireApprovals(manager_);
  approvals::wirePermitRequests(web, *queues_, *permits_);
  approvals::registerApprovalAPI(web, *queues_, zv::systemClock());
}

}  // namespace zv::authnet
