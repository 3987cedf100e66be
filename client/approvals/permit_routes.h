// The owner's side of standing permissions in the local management API: the owner-approval
// function the permit protocol calls, and the routes that list the waiting requests and answer
// one. "/api/permits/pending" only reads; "/api/permits/resolve" decides, and only on POST.
#pragma once

#include "client/access/permit_protocol.h"
#include "client/api/web.h"
#include "client/approvals/approval_queues.h"

namespace zv::approvals {

// "/api/permits/pending": [{"id","label","cap","note" (left out when empty),"waiting"}], [] when
// nothing waits.
void handlePermitPending(ApprovalQueues& q, const http::Request& req, http::Response& w);
// "/api/permits/resolve?id=..&allow=1": {"ok": true}, or {"error": "that request is no longer
// waiting"}. Anything but a POST changes nothing: {"error": ...} with "Allow: POST".
void handlePermitResolve(ApprovalQueues& q, const http::Request& req, http::Response& w);

// Registers both routes in the features area of the table.
void registerPermitAPI(api::listenerWeb& web, ApprovalQueues& q);
// Installs the queue's owner-approval function on the permit protocol and the routes.
void wirePermitRequests(api::listenerWeb& web, ApprovalQueues& q, access::PermitService& permits);

}  // namespace zv::approvals
