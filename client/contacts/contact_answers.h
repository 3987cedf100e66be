// The answers of the local API's contact routes, as JSON values, without any HTTP: the route
// files pass in the method and the query values and write what comes back.
//
//   "/api/peers/cards"   cardsAnswer      {"cards": [...] or null, "max": 5, "enabled": true}
//   "/api/peers/resolve" resolveAnswer    {"peer", "claimed_name"}
//   "/api/peers/knock"   knockAnswer      {"peer", "claimed_name", "status"[, "note"]}
//   "/api/peers/knocks"  knocksAnswer     buildZvKnocks after "accept", "refuse" or "cancel"
// Failures are {"error": text}. The knocks object is also the channel socket's "knocks"
// frame (which adds "type": "knocks").
#pragma once

#include <string>
#include <string_view>

#include "client/contacts/contacts.h"
#include "core/json/json_fwd.h"
#include "libp2p/net/stream.h"

namespace zv::contacts {

inline constexpr std::string_view kTypeACodeFirst = "type a contact code first";
inline constexpr std::string_view kNoLongerWaiting = "that request is no longer waiting";

// `method` is the request's method ("GET", "POST", "DELETE", ...); `code` and `label` the
// query values.
json::Json cardsAnswer(Contacts& c, std::string_view method, std::string_view code,
                       std::string_view label);

libp2p::Task<json::Json> resolveAnswer(Contacts& c, std::string pastedCode);
// Knocks; a request that is left waiting goes to the knock outbox, a refusal does not.
libp2p::Task<json::Json> knockAnswer(Contacts& c, std::string pastedCode);
json::Json knocksAnswer(Contacts& c, std::string_view peer, std::string_view what);

// {"incoming": [knocks, newest first], "outgoing": [requests, newest first]}.
json::Json buildZvKnocks(const Contacts& c);

}  // namespace zv::contacts
