// The receiving side of the file push protocols: serveResumable() answers
// "/halvik/file/1.1.0", servePlain() answers "/halvik/file/1.0.0". Both are registered on the
// listener's host and on every outbound path host, with relayed connections allowed.
//
// A reception admits the sender, checks that the disk can hold the file, stores the bytes in
// the "received" folder under a free, cleaned name, checks the whole file's XXH64 (1.1.0),
// answers the sender, and records the file: the file panel, a live transfer row, the service's
// stored() hook (the chat line with the attachment and the traffic counters), the process log
// and the run log. A 1.1.0 part file ("<name>.part" with its ".meta" record of size and
// modification time) outlives a failed or cut reception, so that the next push of the same
// file resumes where this one stopped.
//
// Every stream is served on its own coroutine; receptions share only the folder, the name
// claims, the panel and the transfer table, which guard themselves. The objects given to the
// Receiver must outlive every reception.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/files/names.h"
#include "client/files/panel_state.h"
#include "client/files/transfers.h"
#include "core/base/clock.h"
#include "core/base/result.h"
#include "libp2p/host/host.h"
#include "p2p/base/handler_table.h"

namespace zv::files {

// Whether the sender may push, in the texts peers receive.
inline constexpr std::string_view kNotInCircle = "not in your circle: add each other first";
inline constexpr std::string_view kFilesOff =
    "the file service is switched off on that machine - its owner can turn it back on from "
    "the file service page";
// A push must leave this much of the receiving disk free.
inline constexpr std::uint64_t kFreeSpaceMargin = 64ull * 1024 * 1024;

// A file that arrived whole and was moved into place.
struct ReceivedFile {
  std::string peer;        // the sender's peer id
  std::string label;       // the sender's user id (the conversation it belongs to)
  std::string name;        // the name as the sender gave it, trimmed
  std::string storedPath;  // where it is now
  std::int64_t size = 0;
  WallTime at{};
};

// What a reception needs of the rest of the program; implemented by the service.
class ReceiverDeps {
 public:
  virtual ~ReceiverDeps() = default;
  // The sender is on the allowlist (or has a live authorisation session), or is a machine of
  // the owner's own account and was admitted just now.
  virtual libp2p::Task<bool> mayPush(const libp2p::PeerId& peer) = 0;
  // The owner's file service switch.
  virtual bool filesServiceOn() const = 0;
  // The user id access control holds for the peer's connection, else the peer id.
  virtual std::string userOf(const libp2p::PeerId& peer) = 0;
  // The peer that last reached this machine by a chat or file stream.
  virtual void setRecentPeer(const libp2p::PeerId& peer, const std::string& label) = 0;
  // The folder "received" (relative paths are taken from the working directory).
  virtual std::string receivedDir() const = 0;
  // Free bytes for an unprivileged writer on the disk holding `dir` (statvfs in production:
  // freeBytesOn()).
  virtual Result<std::uint64_t> freeBytes(const std::string& dir) const = 0;
  // A file arrived: count it (one frame and its bytes) and file the incoming chat line with
  // the attachment {name, storedPath, size, 1 file} in the conversation with `label`.
  virtual void stored(const ReceivedFile& f) = 0;
};

// statvfs: blocks available to unprivileged users times the fragment size.
Result<std::uint64_t> freeBytesOn(const std::string& dir);

class Receiver {
 public:
  // `transfers` may be null (no live rows then).
  Receiver(ReceiverDeps& deps, const Clock& clock, PanelState& panel, TransferTable* transfers,
           NameClaims& claims);

  libp2p::Task<void> servePlain(libp2p::StreamPtr s);
  libp2p::Task<void> serveResumable(libp2p::StreamPtr s);

  // The rows of the stream-handler table: "/halvik/file/1.1.0" and "/halvik/file/1.0.0",
  // on relayed connections too, without a capability (the reception admits the sender).
  std::vector<p2p::StreamRow> streamRows();
  // Installs those rows on a host directly (tools and tests).
  void registerOn(libp2p::Host& host);

 private:
  struct Session;
  libp2p::Task<std::string> refusal(const libp2p::PeerId& peer);
  std::string spaceRefusal(std::uint64_t needed);
  libp2p::Task<void> plain(Session& x);
  libp2p::Task<Status> plainSteps(Session& x);
  libp2p::Task<void> resumable(Session& x);
  libp2p::Task<Status> resumableSteps(Session& x);
  void chooseOffset(Session& x, bool reset);
  void moved(Session& x, std::uint64_t n);
  void recordStored(Session& x);
  libp2p::Task<void> failed(Session& x, const Error& e, const char* logFormat);

  ReceiverDeps& deps_;
  const Clock& clock_;
  PanelState& panel_;
  TransferTable* transfers_;
  NameClaims& claims_;
};

}  // namespace zv::files
