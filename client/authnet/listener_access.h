// Everything the listener needs for the authorisation handshake and standing permissions: the
// owner's device-admission and permit queues (numbered by one shared counter), which the
// handshake and permit handlers wait in, and the rows of the stream-handler table
// (the permit protocol, then, when access control is on, both handshake versions; installed
// after every other row). The management routes over the queues are the API's
// (client/api/routes).
//
//   auto access = std::make_unique<authnet::ListenerAccess>(manager, deps);   // start-up
//   table.add(access->streamRows(host.id()));                             // the handlers
//   api::registerApprovalAPI(web, access->queues(), clock);               // the routes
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
#include "client/approvals/approval_queues.h"
#include "core/runtime/blocking_pool.h"
#include "libp2p/host/host.h"
#include "p2p/base/handler_table.h"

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
    LogHook log;  // the process log when empty
    // E-mailed device codes (both may be empty: none are offered).
    std::function<bool(const std::string& userId, const std::string& code)> redeemEmailCode;
    std::function<bool(const std::string& userId, const std::string& device)> offerEmailCode;
    // How long an asker waits for the owner.
    std::chrono::steady_clock::duration ownerWait = approvals::kOwnerWait;
    // Where the steps of a decision that write state files run (required).
    BlockingPool* decisions = nullptr;
  };
  ListenerAccess(access::AuthManager& manager, Deps deps);
  ~ListenerAccess();
  ListenerAccess(const ListenerAccess&) = delete;
  ListenerAccess& operator=(const ListenerAccess&) = delete;

  std::vector<p2p::StreamRow> streamRows(const libp2p::PeerId& self) const;

  access::PermitService& permits() { return *permits_; }
  approvals::ApprovalQueues& queues() { return *queues_; }

 private:
  access::AuthManager& manager_;
  BlockingPool& decisions_;
  const std::chrono::steady_clock::duration ownerWait_;
  std::shared_ptr<const access::AuthDecider> decider_;
  std::shared_ptr<access::PermitService> permits_;
  std::unique_ptr<approvals::ApprovalQueues> queues_;
};

}  // namespace zv::authnet
