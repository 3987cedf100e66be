// Files the owner sends from a conversation: a browser upload, staged in a temporary file as
// its bytes arrive, or a file on this machine, pushed from where it lies. Each send answers
// at once and pushes in a background task (sendFileOn) with a live transfer row; the outcome
// lands in the conversation with the peer as the owner's line carrying the file, or as an
// error line.
// The HTTP routes of the management API are thin wrappers around these calls:
//   "/api/peers/file/send"        beginUpload, StagedUpload::write, finishUpload
//                                                 {"sent": true, "name", "size"} | {"error"}
//   "/api/peers/file/sendlocal"   sendLocal       the same
//   "/api/peers/transfers"        transfers       {"peer", "transfers": [rows]}
//   "/api/peers/transfers/purge"  purge           {"ok": true, "removed": path}
// (the route checks POST and a non-blank id itself and answers 405/400 in plain text).
//
// Any thread may call these; the object must outlive the tasks it starts (the service stops
// its task group first).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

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
  // Where uploads are staged (the system's temporary folder).
  virtual std::string stagingDir() const = 0;
};

class PushSends;

// An upload on its way into its staging file ("zarvane-send-XXXXXX", 0600, in the staging
// folder), with its live row in phase "staging". The body's bytes arrive through write(), one
// call at a time; PushSends::finishUpload() then starts the push. Dropped unfinished, it
// deletes the staging file and ends its row as failed.
class StagedUpload {
 public:
  ~StagedUpload();
  StagedUpload(const StagedUpload&) = delete;
  StagedUpload& operator=(const StagedUpload&) = delete;

  // Appends bytes and adds them to the row; an error past 8 GiB or when the disk refuses.
  Status write(std::string_view bytes);
  std::uint64_t written() const { return written_; }

 private:
  friend class PushSends;
  StagedUpload() = default;
  void fail(std::string_view why);

  TransferTable* transfers_ = nullptr;
  std::string peerText_, name_, path_, rowId_;
  libp2p::PeerId peer_;
  std::int64_t declared_ = -1;
  int fd_ = -1;
  std::uint64_t written_ = 0;
  Status writeStatus_;
};

class PushSends {
 public:
  // `transfers` may be null: sends then go ahead without a row.
  PushSends(PushSendsDeps& deps, const Clock& clock, TransferTable* transfers);

  struct Accepted {
    std::string name;
    std::int64_t size = 0;
  };
  // Opens the staging file and the row of an upload of `declared` bytes (-1: not declared).
  // The name is cleaned (shareCleanName; "upload.bin" when nothing is left). Errors:
  // "bad peer id", "could not stage the file".
  Result<std::unique_ptr<StagedUpload>> beginUpload(std::string_view peerText,
                                                    std::string_view name, std::int64_t declared);
  // The body ended (`body` ok when it arrived whole): closes the staging file and starts the
  // push. Errors: "the upload did not finish" (the body broke off, was shorter than declared,
  // passed 8 GiB, or the file could not be written or closed), "that file was empty"; the
  // row then ends failed and the staging file is gone.
  Result<Accepted> finishUpload(std::unique_ptr<StagedUpload> up, const Status& body);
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
