// Files the owner sends from a conversation: a browser upload, staged first in a temporary
// file, or a file on this machine, pushed from where it lies. Each call answers at once and
// pushes in a background task (sendFileOn) with a live transfer row; the outcome lands in the
// conversation with the peer as the owner's line carrying the file, or as an error line.
// The HTTP routes of the management API are thin wrappers around these calls:
//   "/api/peers/file/send"        sendUpload      {"sent": true, "name", "size"} | {"error"}
//   "/api/peers/file/sendlocal"   sendLocal       the same
//   "/api/peers/transfers"        transfers       {"peer", "transfers": [rows]}
//   "/api/peers/transfers/purge"  purge           {"ok": true, "removed": path}
// (the route checks POST and a non-blank id itself and answers 405/400 in plain text).
//
// Any thread may call these; the object must outlive the tasks it starts (the service stops
// its task group first).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "client/files/copy.h"
#include "client/files/sender.h"
#include "client/files/transfers.h"
#include "core/base/clock.h"
#include "core/base/result.h"
#include "core/json/json_fwd.h"

namespace zv::files {

// An upload may carry at most this much.
inline constexpr std::int64_t kUploadCap = 8ll * 1024 * 1024 * 1024;

struct SentFile {
  std::string name;
  std::string path;  // the kept copy, the local file, or the bare name
  std::int64_t size = 0;
};

class PushSendsDeps : public PushDialer {
 public:
  // Runs a task on the service's task group (background sends).
  virtual void spawn(std::string name, libp2p::Task<void> task) = 0;
  // The owner's line in the conversation with the peer, carrying the file (path "peer",
  // from "me", empty text, one file).
  virtual void sentLine(const std::string& peer, const SentFile& f) = 0;
  // An error line in the conversation with the peer (path "peer").
  virtual void sendErrorLine(const std::string& peer, const std::string& text) = 0;
  // Moves a sent staged upload into the "sent" folder under a free name; gives its path.
  virtual Result<std::string> keepSentCopy(const std::string& staged, const std::string& name) = 0;
  // A file name from the user made safe ("" when nothing is left): the shared name cleaner.
  virtual std::string cleanName(std::string_view name) const = 0;
  // Where uploads are staged (the system's temporary folder).
  virtual std::string stagingDir() const = 0;
};

class PushSends {
 public:
  // `transfers` may be null: sends then go ahead without a row.
  PushSends(PushSendsDeps& deps, const Clock& clock, TransferTable* transfers);

  struct Accepted {
    std::string name;
    std::int64_t size = 0;
  };
  // Stages the body (exactly `declared` bytes when >= 0, else to its end; at most 8 GiB) and
  // starts the push. Errors: "bad peer id", "could not stage the file", "the upload did not
  // finish", "that file was empty".
  libp2p::Task<Result<Accepted>> sendUpload(std::string peerText, std::string name,
                                            ByteSource& body, std::int64_t declared);
  // Starts the push of a file on this machine. Errors: "bad peer id", the file system's text
  // (cut to 160 bytes), "that is a folder, not a file".
  Result<Accepted> sendLocal(std::string_view peerText, std::string_view path);

  // The listing of the live rows of one peer (every peer for "").
  json::Json transfers(std::string_view peerText);
  // Removes a row; with deleteFile its local file (else that path + ".part") is deleted.
  // Gives the deleted path, "" when none.
  std::string purge(std::string_view id, bool deleteFile);

 private:
  libp2p::Task<void> send(libp2p::PeerId peer, std::string peerText, std::string path,
                          std::string name, std::int64_t size, std::string rowId, bool staged);

  PushSendsDeps& deps_;
  const Clock& clock_;
  TransferTable* transfers_;
};

// {"sent": true, "name", "size"} or {"error": text}: the answer of both send routes.
json::Json sendAnswerJson(const Result<PushSends::Accepted>& r);

}  // namespace zv::files
