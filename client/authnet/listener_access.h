// Everything the listener needs for the authorisation handshake and standing permissions, in
// two calls: the constructor registers the stream handlers on the listener host (the permit
// protocol, then, when access control is on, both handshake versions, after every other
// handler); attachWeb() joins the owner's side once the management API object exists (the
// device-admission and permit queues numbered by the API's shared counter, the allowlist's
// approval hooks, the permit routes and "/api/pending").
//
//   auto access = std::make_unique<authnet::ListenerAccess>(host, manager, deps);  // start-up
//   access->attachWeb(web);                                    // when the API object is made
//
// The object must outlive the host's handlers and the API's routes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "client/access/auth_handshake_listener.h"
#include "client/access/permit_protocol.h"
#include "client/api/web.h"
#include "client/approvals/approval_queues.h"
#include "libp2p/host/host.h"

namespace zv::authnet {

class ListenerAccess {
 public:
  struct Deps {
    // The listener's offer check (feature switches and service policies).
    std::function<std::pair<bool, std::string>(std::string_view cap)> offered;
    // Who can be asked for what (the consent hooks of the services).
    std::function<access::OfferFacts()> facts;
    // The peer statistics' note of which user a remote peer is.
    std::function<void(const std::string& peer, const std::string& user)> resolveConn;
    access::RunEventHook event;
    // How long an asker waits for the owner.
    std::chrono::steady_clock::duration ownerWait = approvals::kOwnerWait;
  };
  ListenerAccess(libp2p::Host& host, access::AuthManager& manager, Deps deps);

  void attachWeb(api::listenerWeb& web);

  access::PermitService& permits() { return *permits_; }
  approvals::ApprovalQueues* queues() { return queues_.get(); }

 private:
  access::AuthManager& manager_;
  const std::chrono::steady_clock::duration ownerWait_;
  std::shared_ptr<const access::AuthDecider> decider_;
  std::shared_ptr<access::PermitService> permits_;
  std::unique_ptr<approvals::ApprovalQueues> queues_;  // made by attachWeb
};

}  // namespace zv::authnet
