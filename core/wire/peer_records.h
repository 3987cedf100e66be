// The records machines exchange with each other and with relays on the chat, file-push,
// knock and release protocols. JSON keys are given beside each field; "omit" marks a field
// left out when empty. Readers ignore unknown keys; decoding never throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json/json_fwd.h"

namespace zv::wire {

// A file or folder offered with a chat line.
struct WireAttachment {
  std::string name;        // "name"
  std::string path;        // "path"
  std::int64_t size = 0;   // "size", bytes
  std::int64_t files = 0;  // "files", omit; number of files of a folder
  bool dir = false;        // "dir", omit
};
ZV_JSON_RECORD(WireAttachment);

// A note about the sender's shared folder.
struct WireShareNote {
  bool open = false;  // "open"
  std::string root;   // "root", omit
  std::string write;  // "write", omit; the write mode
};
ZV_JSON_RECORD(WireShareNote);

// One value each way on "/halvik/chat/1.0.0".
struct ChatMessage {
  std::string type;                      // "type", omit: "chat", "ack" or "denied"
  std::string from;                      // "from", omit
  std::string text;                      // "text": the line, "ok", or the refusal's reason
  std::string sentAt;                    // "sent_at", omit; RFC 3339
  std::optional<WireAttachment> attach;  // "attach", omit
  std::optional<WireShareNote> share;    // "share", omit
  std::string id;                        // "id", omit
};
ZV_JSON_RECORD(ChatMessage);

// The first frame of a file push.
struct FileTransferHeader {
  std::string name;       // "name"
  std::int64_t size = 0;  // "size"
  std::string sentAt;     // "sent_at", omit
};
ZV_JSON_RECORD(FileTransferHeader);

// The last frame of a file push.
struct FileTransferAck {
  bool ok = false;       // "ok"
  std::string storedAs;  // "stored_as", omit
  std::string err;       // "err", omit
};
ZV_JSON_RECORD(FileTransferAck);

// The first frame of a knock.
struct KnockReq {
  std::string code;  // "code"
  std::string name;  // "name", omit
  std::string os;    // "os", omit
};
ZV_JSON_RECORD(KnockReq);

// The reply frame of a knock.
struct KnockAck {
  std::string status;  // "status": "accepted", "pending" or "refused"
  std::string err;     // "err", omit
  std::string name;    // "name", omit
  std::string os;      // "os", omit
};
ZV_JSON_RECORD(KnockAck);

// The request line on "/halvik/release/1.0.0".
struct ReleaseReq {
  std::string name;  // "name"
};
ZV_JSON_RECORD(ReleaseReq);

// The relay's answer; the file's bytes follow unless error is set.
struct ReleaseResp {
  std::int64_t size = 0;  // "size", omit
  std::string sha256;     // "sha256", omit
  std::string error;      // "error", omit
};
ZV_JSON_RECORD(ReleaseResp);

}  // namespace zv::wire
