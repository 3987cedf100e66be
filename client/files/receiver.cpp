/*
 * Takes in files that peers push over a libp2p stream, in a plain and a resumable form. Each
 * stream gets its own Session, which carries the peer, the transfer row, the deadline and the
 * resume state through all steps. Both paths admit the peer, read the header, check size and free
 * space, write the body to a part file, move that to a claimed final name and acknowledge. The
 * step functions only return a Status; their callers turn it into recordStored() or failed().
 */
#include "client/files/receiver.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "client/files/copy.h"
#include "client/files/push_wire.h"
#include "core/base/unique_fd.h"
#include "core/logcenter/events.h"
#include "core/partfile/partfile.h"
#include "core/proclog/proclog.h"
#include "core/text/units.h"
#include "p2p/base/p2p.h"

namespace zv::files {

namespace {

// Peer-given text in a log line: control characters would forge or split lines.
std::string forLog(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // The cast matters where char is signed: bytes of 128 and up, as in UTF-8 names, would be
    // negative and all turn into '?'.
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = '?';
  }
  return out;
}

// Runs a function when the scope ends (the closing log line, closing the stream).
template <class F>
struct AtExit {
  F f;
  ~AtExit() { f(); }
};
template <class F>
AtExit(F) -> AtExit<F>;

}  // namespace

Result<std::uint64_t> freeBytesOn(const std::string& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return errnoError(errno, "statvfs " + dir);
  // Counts the blocks open to ordinary users, in units of f_frsize, and widens before multiplying:
  // 1000000 blocks of 4096 are 4096000000 bytes.
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// The state of one stream. It lives in the coroutine frame of servePlain or serveResumable; the
// later steps borrow it by reference and are awaited there, so it outlasts them.
struct Receiver::Session {
  libp2p::StreamPtr s;
  // Empty when the stream has no connection. Such a stream is refused, which is why the later
  // steps may dereference it unchecked.
  std::optional<libp2p::PeerId> peer;
  std::string peerText = "(unknown)";
  std::string addr, kind = "direct";
  DeadlineKeeper deadline{nullptr};
  RowGuard row;
  std::string label, name;
  std::int64_t size = 0;
  std::string finalPath;
  // 1.1.0 only:
  std::optional<PartFile> part;
  std::int64_t offset = 0;
  std::int64_t modTime = 0;
  bool hashed = false;  // the answer named a hash algorithm
  // Covers the file from byte 0: first the kept prefix, then each new chunk.
  partfile::Xxh64 digest;

  // Members are initialised in declaration order, so s already owns the stream when deadline
  // borrows its pointer. The parameter is empty by then, hence s.get().
  explicit Session(libp2p::StreamPtr stream) : s(std::move(stream)), deadline(s.get()) {
    if (auto c = s->connection()) {
      peer = c->remotePeer();
      peerText = peer->toBase58();
      addr = c->remoteAddr().toString();
      kind = std::string(p2p::ConnKind(*c));
    }
  }
};

Receiver::Receiver(ReceiverDeps& deps, const Clock& clock, PanelState& panel,
                   TransferTable* transfers, NameClaims& claims)
    : deps_(deps), clock_(clock), panel_(panel), transfers_(transfers), claims_(claims) {}

std::vector<p2p::StreamRow> Receiver::streamRows() {
  // Exempt from the table's grant check: the reception admits the sender itself and answers
  // a refused one with the reason, which the sender shows.
  return {
      p2p::StreamRow{
          .protocol = std::string(kResumableProtocol),
          .rule = {.allowLimited = true},
          .handler = [this](libp2p::StreamPtr s) { return serveResumable(std::move(s)); }},
      p2p::StreamRow{.protocol = std::string(kPlainProtocol),
                     .rule = {.allowLimited = true},
                     .handler = [this](libp2p::StreamPtr s) { return servePlain(std::move(s)); }}};
}

// The handlers capture this, so the receiver must outlive the host's use of them and the sessions
// they start.
void Receiver::registerOn(libp2p::Host& host) { p2p::installRows(host, streamRows()); }

// An empty text means admitted. Membership is asked first, so a peer outside the circle gets the
// same answer whether the file service is on or off.
libp2p::Task<std::string> Receiver::refusal(const libp2p::PeerId& peer) {
  const bool admitted = co_await deps_.mayPush(peer);
  if (!admitted) co_return std::string(kNotInCircle);
  if (!deps_.filesServiceOn()) co_return std::string(kFilesOff);
  co_return std::string();
}

// An empty text means go ahead; otherwise it is the reason shown to the sender.
std::string Receiver::spaceRefusal(std::uint64_t needed) {
  const std::string dir = deps_.receivedDir();
  std::error_code ec;
  // The folder may not exist yet: ask about the nearest one that does.
  std::filesystem::path probe = dir;
  while (!probe.empty() && !std::filesystem::exists(probe, ec)) probe = probe.parent_path();
  // A relative folder such as "received" has an empty parent, so the walk can end with nothing;
  // the working directory is asked then.
  auto free = deps_.freeBytes(probe.empty() ? std::string(".") : probe.string());
  // Unknown free space does not refuse the file. If the disk does fill up, the copy reports it.
  if (!free) {
    proclog::Logf("[file] could not tell the free space for {}: {}", dir, free.error().text);
    return {};
  }
  // The first test guards the unsigned subtraction: 10 needed with 4 free would wrap around to a
  // huge remainder and pass.
  if (needed <= *free && *free - needed >= kFreeSpaceMargin) return {};
  return "not enough free space on that machine: the file needs " +
         text::DataSize(static_cast<std::int64_t>(needed)) + " and " +
         text::DataSize(static_cast<std::int64_t>(*free)) + " are free";
}

// ---------------------------------------------------------------------------------------
// "/halvik/file/1.0.0"

libp2p::Task<void> Receiver::servePlain(libp2p::StreamPtr stream) {
  Session x(std::move(stream));
  // Declared after x, so it runs before x is destroyed and can still use the stream. It covers
  // each way out, the refusal included.
  AtExit closing{[&x] {
    x.s->close();
    proclog::Logf("[file] session from {} closed", x.peerText);
  }};
  proclog::Logf("[file] session from {} over {} ({})", x.peerText, x.addr, x.kind);
  // Starts as a refusal, so a stream without a known peer never reaches the steps below.
  std::string refused(kNotInCircle);
  if (x.peer) refused = co_await refusal(*x.peer);
  if (!refused.empty()) {
    proclog::Logf("[file] refused session from {}: {}", x.peerText, refused);
    const FileTransferAck ack{false, "", refused};
    (void)co_await writeRecord(*x.s, ack);
    co_return;
  }
  co_await plain(x);
}

// Goes from the header to the file in its final place. It sends nothing itself: plain() answers
// for whatever Status comes back. Once the part file is open, each failure return removes it,
// since this protocol cannot resume.
libp2p::Task<Status> Receiver::plainSteps(Session& x) {
  x.deadline.arm();
  FileTransferHeader header;
  if (auto st = co_await readRecord(*x.s, header); !st) {
    co_return wrap(std::move(st).error(), "read file header");
  }
  x.name = shownName(header.name);
  x.size = header.size;
  // Must come before the cast below, which would turn a negative size into an enormous one.
  if (x.size < 1)
    co_return makeError(Errc::kInvalid, "invalid file size " + std::to_string(x.size));
  if (auto why = spaceRefusal(static_cast<std::uint64_t>(x.size)); !why.empty()) {
    co_return makeError(Errc::kTooLarge, why);
  }
  x.label = deps_.userOf(*x.peer);
  deps_.setRecentPeer(*x.peer, x.label);
  panel_.BeginReceive(x.label, x.name, x.size);
  if (transfers_) {
    x.row.hold(transfers_, transfers_->start(x.peerText, x.name, x.size, kDirDown, kPhaseSending,
                                             kOriginPaperclip));
    transfers_->setRoute(x.row.id(), x.s->connection().get());
  }
  // The final name is claimed before the body arrives because the part's name is derived from it.
  auto claim = claims_.allocateIn(deps_.receivedDir(), x.name, {.partFree = true});
  if (!claim) co_return std::move(claim).error();
  const std::string part = claim->path() + ".part";
  if (transfers_) transfers_->setLocalPath(x.row.id(), part);
  // O_EXCL fails on an existing file instead of writing into it, so the unlinks below can only hit
  // a part made here.
  UniqueFd fd(::open(part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd) co_return wrap(errnoError(errno, "open " + part), "create file");

  StreamSource src(*x.s);
  FileSink dst(fd.get(), 0);
  const Progress progress = [this, &x](std::uint64_t n) { moved(x, n); };
  CopyResult copied = co_await CopyWithProgress(dst, src, x.size, progress, clock_);
  // Closed by hand because close can report a late write error, which the destructor would have no
  // way to return. errno is saved at once, before another call can change it.
  const int closed = ::close(fd.release());
  const int closeErr = errno;
  if (!copied.status) {
    ::unlink(part.c_str());
    co_return wrap(std::move(copied.status).error(), "receive file body");
  }
  if (closed != 0) {
    ::unlink(part.c_str());
    co_return wrap(errnoError(closeErr), "finalize file body");
  }
  if (copied.copied != static_cast<std::uint64_t>(x.size)) {
    ::unlink(part.c_str());
    co_return makeError(Errc::kProtocol, "received " + std::to_string(copied.copied) +
                                             " bytes, expected " + std::to_string(x.size));
  }
  // Only after this does the file carry its final name; until then a reader of the folder sees
  // just the ".part" file.
  auto placed = claims_.moveInto(part, *claim);
  if (!placed) {
    ::unlink(part.c_str());
    co_return wrap(std::move(placed).error(), "move received file");
  }
  x.finalPath = *placed;
  co_return okStatus();
}

// Runs as the progress callback of both copies. The deadline moves only with arriving data, so a
// stalled sender runs into it.
void Receiver::moved(Session& x, std::uint64_t n) {
  x.deadline.touch();
  if (transfers_) transfers_->add(x.row.id(), static_cast<std::int64_t>(n));
  panel_.AddProgress(static_cast<std::int64_t>(n));
}

libp2p::Task<void> Receiver::plain(Session& x) {
  Status outcome = co_await plainSteps(x);
  if (!outcome) {
    co_await failed(x, outcome.error(), "[file] receive from {} failed: {}");
    co_return;
  }
  // Recorded before the acknowledgement goes out: the file is in place, and losing the answer does
  // not undo that. A failed write below is only logged.
  recordStored(x);
  const FileTransferAck ack{true, x.finalPath, ""};
  if (auto st = co_await writeRecord(*x.s, ack); !st) {
    proclog::Logf("[file] ack to {} failed: {}", x.peerText, st.error().text);
    logcenter::LogRole("listener", "file", "ack.failed", "listener file ack failed",
                       {{"remote", x.peerText}, {"file", x.name}, {"error", st.error().text}});
    co_return;
  }
  proclog::Logf("[file] received {} ({}) from {} -> {}", forLog(x.name), text::DataSize(x.size),
                x.peerText, x.finalPath);
  logcenter::LogRole(
      "listener", "file", "transfer.received", "listener file received",
      {{"remote", x.peerText}, {"file", x.name}, {"size", x.size}, {"stored", x.finalPath}});
}

// ---------------------------------------------------------------------------------------
// "/halvik/file/1.1.0"

libp2p::Task<void> Receiver::serveResumable(libp2p::StreamPtr stream) {
  Session x(std::move(stream));
  AtExit closing{[&x] {
    x.s->close();
    proclog::Logf("[file] resumable session from {} closed", x.peerText);
  }};
  proclog::Logf("[file] resumable session from {} over {} ({})", x.peerText, x.addr, x.kind);
  std::string refused(kNotInCircle);
  if (x.peer) refused = co_await refusal(*x.peer);
  if (!refused.empty()) {
    proclog::Logf("[file] refused resumable session from {}: {}", x.peerText, refused);
    // A sender on this protocol expects a resume answer first, so the refusal travels in one, with
    // offset 0.
    const ResumeAck answer{0, "", "", refused};
    (void)co_await writeRecord(*x.s, answer);
    co_return;
  }
  co_await resumable(x);
}

// Agrees with the sender on an offset, then receives the rest. Up to the answer, problems go back
// inside the resume answer; after it, they go through failed() as a final acknowledgement.
libp2p::Task<void> Receiver::resumable(Session& x) {
  x.deadline.arm();
  ResumeHeader header;
  // Without a header there is nothing to answer. No row or panel entry exists yet either, so a log
  // line is enough.
  if (auto st = co_await readRecord(*x.s, header); !st) {
    proclog::Logf("[file] read resumable header from {} failed: {}", x.peerText, st.error().text);
    co_return;
  }
  x.name = shownName(header.name);
  x.size = header.size;
  x.modTime = header.modTime;

  // Refusals before anything is written go back as the resume answer.
  std::string refused;
  if (x.size < 1) {
    refused = "invalid file size " + std::to_string(x.size);
  } else if (auto opened = PartFile::open(deps_.receivedDir(), x.name); !opened) {
    refused = proclog::Trunc(opened.error().text);
  } else {
    // The part stays in the session to keep its slot locked until the body is done.
    x.part.emplace(std::move(*opened));
    chooseOffset(x, header.reset);
    // Needs the offset from chooseOffset, since only the missing bytes count: a 10 GB file with 8
    // GB held asks for 2 GB.
    refused = spaceRefusal(static_cast<std::uint64_t>(x.size - x.offset));
  }
  ResumeAck answer;
  if (!refused.empty()) {
    // A part made just now for this reception would be an empty leftover.
    if (x.part && x.part->length() == 0) x.part->discard();
    proclog::Logf("[file] refused resumable session from {}: {}", x.peerText, forLog(refused));
    answer.err = refused;
    (void)co_await writeRecord(*x.s, answer);
    co_return;
  }
  answer.offset = x.offset;
  // Naming the algorithm commits both sides to the trailer: the sender sends it and resumableSteps
  // waits for it.
  if (header.wantHash) answer.hashAlgo = std::string(kHashAlgo);
  // Taken before any new byte enters the digest, so it covers exactly the first offset bytes. It
  // is sent even when no trailer was asked for.
  if (x.offset > 0) answer.prefixHash = partfile::HashHex(x.digest);
  x.hashed = !answer.hashAlgo.empty();
  if (auto st = co_await writeRecord(*x.s, answer); !st) {
    proclog::Logf("[file] resume ack to {} failed: {}", x.peerText, st.error().text);
    co_return;
  }

  x.label = deps_.userOf(*x.peer);
  deps_.setRecentPeer(*x.peer, x.label);
  panel_.BeginReceive(x.label, x.name, x.size);
  if (transfers_) {
    x.row.hold(transfers_, transfers_->start(x.peerText, x.name, x.size, kDirDown, kPhaseSending,
                                             kOriginPaperclip));
    transfers_->setRoute(x.row.id(), x.s->connection().get());
    // Counts the kept bytes as done, so a resumed row starts at the offset and not at zero.
    transfers_->seed(x.row.id(), x.offset);
    transfers_->setLocalPath(x.row.id(), x.part->path());
  }

  Status outcome = co_await resumableSteps(x);
  // Comes before the final acknowledgement, so a sender that pushes the same name again on reading
  // it does not meet this session's lock.
  x.part.reset();  // the lock on the part slot ends here
  if (!outcome) {
    co_await failed(x, outcome.error(), "[file] resumable receive from {} failed: {}");
    co_return;
  }
  recordStored(x);
  const std::string note = x.offset > 0 ? " (resumed from " + text::DataSize(x.offset) + ")" : "";
  proclog::Logf("[file] received {} ({}) from {} -> {}{}", forLog(x.name), text::DataSize(x.size),
                x.peerText, x.finalPath, note);
  logcenter::LogRole(
      "listener", "file", "received", "listener received a file",
      {{"remote", x.peerText}, {"file", x.name}, {"bytes", x.size}, {"resume", x.offset}});
  // The file is already stored and recorded, so the result of this write changes nothing.
  const FileTransferAck ack{true, x.finalPath, ""};
  (void)co_await writeRecord(*x.s, ack);
}

// A part that is longer than the file, of another file, or unreadable starts over; a part
// that belongs to this file is resumed after its first bytes went into the digest.
void Receiver::chooseOffset(Session& x, bool reset) {
  PartFile& part = *x.part;
  const std::uint64_t have = part.length();
  x.offset = 0;
  // The caller has refused sizes below 1, so the cast is exact. With 700 bytes held for a 500-byte
  // file the part cannot be its beginning; equal lengths are fine and leave nothing to copy.
  if (reset || have > static_cast<std::uint64_t>(x.size)) {
    (void)part.startOver();
    return;
  }
  if (have == 0) return;
  const auto meta = partfile::ReadPartMeta(part.path());
  // The name alone does not prove it is the same file. A part noted with size 1000 and time 50 is
  // dropped when the header says 1000 and 51.
  if (!meta.found || meta.meta.size != x.size || meta.meta.modTime != x.modTime) {
    proclog::Logf("[file] {} from {}: the partial file here is a different file; starting over",
                  forLog(x.name), x.peerText);
    (void)part.startOver();
    return;
  }
  if (!partfile::HashFilePrefix(part.path(), have, x.digest)) {
    // A hash that broke off may have taken in some bytes already. Left there, they would spoil the
    // digest of the new body.
    x.digest.reset();
    (void)part.startOver();
    return;
  }
  x.offset = static_cast<std::int64_t>(have);
}

libp2p::Task<Status> Receiver::resumableSteps(Session& x) {
  PartFile& part = *x.part;
  // New bytes go right behind the kept ones, or to the start when the offset is 0.
  if (::lseek(part.fd(), x.offset, SEEK_SET) < 0) {
    co_return wrap(errnoError(errno), "seek in the partial file");
  }
  (void)partfile::WritePartMeta(part.path(), {x.size, x.modTime});
  // The digest takes each chunk as it is written, so the part is not read back.
  StreamSource src(*x.s);
  FileSink dst(part.fd(), static_cast<std::uint64_t>(x.offset), &x.digest);
  const Progress progress = [this, &x](std::uint64_t n) { moved(x, n); };
  CopyResult copied = co_await CopyWithProgress(dst, src, x.size - x.offset, progress, clock_);
  // The part stays here, unlike in plainSteps. The size and time were noted before the copy, so
  // the next push can recognise it and resume.
  if (!copied.status) co_return wrap(std::move(copied.status).error(), "receive file body");
  // Must follow the answer given earlier: an unread trailer would be left in the stream, and
  // waiting for one not promised would stall.
  if (x.hashed) {
    HashTrailer trailer;
    if (auto st = co_await readRecord(*x.s, trailer); !st) {
      co_return wrap(std::move(st).error(), "read the hash trailer");
    }
    const std::string own = partfile::HashHex(x.digest);
    if (!trailer.hash.empty() && trailer.hash != own) {
      // Kept, these bytes would be offered as a valid prefix next time and the same mismatch would
      // come back.
      part.discard();
      co_return makeError(Errc::kProtocol, "the file arrived corrupted (" + own + " != " +
                                               forLog(trailer.hash) + "); it was not kept");
    }
  }
  // Claimed only now, since the part has a slot of its own and needs no final name while it fills.
  auto claim = claims_.allocateIn(deps_.receivedDir(), x.name);
  if (!claim) co_return std::move(claim).error();
  auto placed = claims_.moveInto(part.path(), *claim);
  if (!placed) co_return wrap(std::move(placed).error(), "move the received file");
  // Dropped after the move, so a failed move still leaves a part that can be resumed.
  part.dropMeta();
  x.finalPath = *placed;
  co_return okStatus();
}

// The success path of both protocols. It needs finalPath, so it may run only after the steps
// returned ok.
void Receiver::recordStored(Session& x) {
  deps_.stored({x.peerText, x.label, x.name, x.finalPath, x.size, clock_.now()});
  x.row.finish(false);
  panel_.FinishReceive("received from " + x.label, x.finalPath);
}

// The failure path of both protocols: the row ends failed with the reason, the panel fails,
// the log has the whole text, and the sender gets it cut to 160 bytes.
libp2p::Task<void> Receiver::failed(Session& x, const Error& e, const char* logFormat) {
  const std::string cut = proclog::Trunc(e.text);
  x.row.finish(true, cut);
  panel_.Fail(cut);
  // The format arrives as a parameter, so fmt cannot check it at compile time. It may use two
  // places: the peer, then the error text.
  proclog::Log(fmt::format(fmt::runtime(logFormat), x.peerText, forLog(e.text)));
  // Tried even when the stream itself was what failed, so the result of the write is ignored.
  const FileTransferAck ack{false, "", cut};
  (void)co_await writeRecord(*x.s, ack);
}

}  // namespace zv::files
