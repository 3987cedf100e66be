/*
 * Connects the file receiver and the owner's sends to admission, chat, dialing and the process
 * totals, by serving as the dependency object of both. An incoming push goes through mayPush() and
 * ends in stored(), which counts it and adds a chat line; an outgoing one gets its stream from
 * openPushStream() and is reported through sentLine() or sendErrorLine(). Received and sent names
 * are drawn from one shared set of claims.
 */
#include "client/service/files_wiring.h"

#include <filesystem>
#include <memory>

#include "client/chat/conversation.h"
#include "client/media/sent_copy.h"

namespace zv::service {

// receiver_ and sends_ keep working with the members declared before them, so the declaration
// order in the class matters: claims_, panel_ and transfers_ must be built first and destroyed
// last.
FilesService::FilesService(Deps d)
    : d_(std::move(d)),
      panel_(d_.clock),
      transfers_(d_.clock),
      receiver_(*this, d_.clock, panel_, &transfers_, claims_),
      sends_(*this, d_.clock, &transfers_) {}

libp2p::Task<bool> FilesService::mayPush(const libp2p::PeerId& peer) {
  const std::string conn = peer.toBase58();
  // The allowlist answers without suspending; the circle is asked only about a connection it does
  // not allow.
  if (d_.auth.connAllowed(conn)) co_return true;
  co_return co_await d_.chat.circle().admitIfInCircle(conn);
}

std::string FilesService::userOf(const libp2p::PeerId& peer) {
  return d_.auth.UserIDForConn(peer.toBase58());
}

void FilesService::setRecentPeer(const libp2p::PeerId& peer, const std::string& label) {
  d_.machine.setRecentPeer(peer.toBase58(), label);
}

std::string FilesService::receivedDir() const {
  return (std::filesystem::path(d_.workDir) / "received").string();  // "received" for ""
}

void FilesService::stored(const files::ReceivedFile& f) {
  // A stored file of 2048 bytes raises frames by 1 and bytes by 2048.
  d_.frames.fetch_add(1);
  d_.bytes.fetch_add(static_cast<std::uint64_t>(f.size));
  auto attach = std::make_shared<chat::Attachment>();
  attach->name = f.name;
  attach->path = f.storedPath;
  attach->size = f.size;
  attach->files = 1;
  // The line is filed under the sender's label, not a peer id, and carries the time of receipt
  // from the record.
  d_.chat.state().ReceiveIncomingAt(chat::IncomingLine{.peer = f.label,
                                                       .from = f.label,
                                                       .status = "incoming from " + f.label,
                                                       .when = f.at,
                                                       .attach = std::move(attach)});
}

libp2p::Task<Result<libp2p::StreamPtr>> FilesService::openPushStream(
    const libp2p::PeerId& peer, std::vector<std::string> protocols) {
  // One deadline covers both dials: if the first takes 10 s and the direct attempt its full 5 s,
  // the second dial has 15 s of the 30 left.
  const auto deadline = libp2p::Clock::now() + kDialTimeout;
  // Protocols are copied here because a second dial may need them; that one moves them.
  auto opening = d_.dialer.zvDialToDir(peer, std::string(node::kDirectionUp), protocols,
                                       /*allowLimited=*/true, deadline);
  auto s = co_await std::move(opening);
  if (!s) co_return std::move(s).error();
  const auto conn = s->stream->connection();
  // With no connection to inspect, or no connectDirect given, the first stream is used as it is.
  if (conn && conn->limited() && d_.connectDirect) {
    // A relay caps what a circuit carries: the file goes over a direct connection when one
    // can be made now, and over the relay otherwise.
    auto trying = d_.connectDirect(peer, libp2p::Clock::now() + kDirectTry);
    if (co_await std::move(trying)) {
      auto reopening = d_.dialer.zvDialToDir(peer, std::string(node::kDirectionUp),
                                             std::move(protocols), true, deadline);
      auto direct = co_await std::move(reopening);
      // A direct connection being there does not prove the new stream runs on it, so the stream's
      // own connection is checked.
      if (direct && direct->stream->connection() && !direct->stream->connection()->limited()) {
        // The relayed stream is reset only once its replacement is in hand; a failed attempt or
        // redial falls through to returning it.
        s->stream->reset();
        co_return std::move(direct->stream);
      }
    }
  }
  co_return std::move(s->stream);
}

void FilesService::spawn(std::string name, libp2p::Task<void> task) {
  d_.tasks.spawn(std::move(name), std::move(task));
}

void FilesService::sentLine(const std::string& peer, const files::SentFile& f) {
  auto attach = std::make_shared<chat::Attachment>();
  attach->name = f.name;
  attach->path = f.path;
  attach->size = f.size;
  attach->files = 1;
  d_.chat.state().PushOwnWithID(peer, std::string(chat::kPathPeer), "me", "", "",
                                std::move(attach));
}

void FilesService::sendErrorLine(const std::string& peer, const std::string& text) {
  d_.chat.state().PushSendErrorTo(peer, std::string(chat::kPathPeer), text);
}

Result<std::string> FilesService::keepSentCopy(const std::string& staged, const std::string& name) {
  const media::AllocateIn allocate = [this](const std::string& dir,
                                            std::string_view n) -> Result<std::string> {
    // The claim ends here: the move never replaces a file, and a name taken meanwhile is
    // chosen again.
    auto claim = claims_.allocateIn(dir, n);
    // Without a free name the error goes back to the media code through the allocator's result.
    if (!claim) return std::move(claim).error();
    return claim->path();
  };
  return media::keepSentCopy(d_.workDir, allocate, staged, name);
}

std::string FilesService::stagingDir() const {
  std::error_code ec;
  const auto dir = std::filesystem::temp_directory_path(ec);
  // The error_code overload reports a missing or unusable temporary directory here instead of
  // throwing.
  return ec ? std::string("/tmp") : dir.string();
}

}  // namespace zv::service
