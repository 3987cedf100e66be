// The JSON the local API serves for chat, built from the area's data; the route files only
// read the query and write what these return. Pure functions; any thread.
//
// Conversation ("/api/peers/chat"): {"peer", "messages": [line]} ("messages" never null);
//   line: "when" (unix s), "dir" ("me", or "them" for received and error lines), "from" (the
//   direction when blank), "text", "attach" {"name", "path", "size", "files", "dir"}, "note"
//   {"open", "root", "write"}, "state" ("sending", "waiting" or "mailed"), "tries", "why",
//   "via", "auto"; from "attach" on each left out when empty.
// Threads ("/api/chat/threads"): [{"user_id", "label", "online", "last", "count", "allowed"}],
//   newest first ("last" left out when 0).
// One thread ("/api/chat/thread"): {"messages": [{"when", "from", "text", "dir", "attach"}],
//   "status"}, the last 200 lines.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "client/chat/conversation.h"
#include "client/chat/deps.h"
#include "client/chat/outbox.h"
#include "core/json/json_fwd.h"

namespace zv::chat {

// An own line without a route or an outbox row shows "sending" this long.
inline constexpr std::chrono::seconds kSendingShownFor{60};
inline constexpr std::size_t kThreadLines = 200;

// `buildZvConversation`: the lines of the peer's conversation in the model's order, own lines
// with their delivery state from the outbox rows of that peer.
json::Json buildZvConversation(const Snapshot& snap, const std::vector<Unsent>& pending,
                               std::string_view peer, WallTime now);

json::Json chatSentAnswer(std::string_view id);  // {"sent": true, "id"}
json::Json chatSentAnswer();                     // {"sent": true}
json::Json chatErrorAnswer(std::string_view text);
json::Json peerReadAnswer(std::string_view peer);  // {"peer", "unread": 0}

// `chatThreads`: one row per conversation key and per allowlist user.
json::Json chatThreads(const Snapshot& snap, const std::vector<AllowedUser>& users,
                       const std::map<std::string, bool>& connected, std::int64_t nowUnix);
// The lines whose key, or its short form, is `peer` ("" matches the lines of no peer).
json::Json chatThreadAnswer(const Snapshot& snap, std::string_view peer);

}  // namespace zv::chat
