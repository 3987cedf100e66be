/*
 * Takes a file from the owner, either as an upload collected in a staging file or as a path on
 * this machine, and pushes it to a peer in the background. An upload passes through beginUpload,
 * write and finishUpload in that order; sendLocal checks the path instead. Both then spawn send(),
 * which runs the push and files its outcome in the conversation. The staged flag tells send()
 * whether it owns the file and may move or delete it. The transfer table is optional, so its uses
 * are guarded.
 */
#include "client/files/push_sends.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "client/files/names.h"
#include "core/base/fd_io.h"
#include "core/json/gojson.h"
#include "core/proclog/proclog.h"
#include "core/text/gofmt.h"
#include "core/text/space.h"

namespace zv::files {

namespace {

// Shortens peer ids for log lines: "abcdefghijkl" gives "cdefghijkl", and a text of 10 bytes or
// fewer stays whole.
std::string tail10(std::string_view s) {
  return std::string(s.size() > 10 ? s.substr(s.size() - 10) : s);
}

}  // namespace

StagedUpload::~StagedUpload() {
  // An open descriptor marks an upload nobody finished. finishUpload sets it to -1, so destroying
  // the object afterwards leaves alone a file that now belongs to send().
  if (fd_ >= 0) fail("the upload did not finish");
}

void StagedUpload::fail(std::string_view why) {
  // finishUpload calls this with the descriptor already closed, hence the test. Setting it to -1
  // keeps the destructor from failing the same upload twice.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  ::unlink(path_.c_str());
  if (transfers_) transfers_->finish(rowId_, true, std::string(why));
}

Status StagedUpload::write(std::string_view bytes) {
  // The first error sticks: later calls return it without touching the file, and finishUpload
  // finds it even if the caller ignored it.
  if (!writeStatus_) return writeStatus_;
  // Checked before writing, so the counted bytes never pass the cap; a body of exactly 8 GiB is
  // still accepted.
  if (written_ + bytes.size() > static_cast<std::uint64_t>(kUploadCap)) {
    writeStatus_ = makeError(Errc::kTooLarge, "over " + std::to_string(kUploadCap) + " bytes");
    return writeStatus_;
  }
  if (auto st = writeAllFd(fd_, bytes); !st) {
    writeStatus_ = wrap(std::move(st).error(), "write " + path_);
    return writeStatus_;
  }
  written_ += bytes.size();
  if (transfers_) transfers_->add(rowId_, static_cast<std::int64_t>(bytes.size()));
  return {};
}

PushSends::PushSends(PushSendsDeps& deps, const Clock& clock, TransferTable* transfers)
    : deps_(deps), clock_(clock), transfers_(transfers) {}

Result<std::unique_ptr<StagedUpload>> PushSends::beginUpload(std::string_view peerText,
                                                             std::string_view rawName,
                                                             std::int64_t declared) {
  // The constructor is private, so make_unique could not reach it. An early return before the file
  // is opened destroys an object whose descriptor is -1, which does nothing.
  std::unique_ptr<StagedUpload> up(new StagedUpload());
  up->peerText_ = std::string(text::trimAsciiSpace(peerText));
  up->name_ = shareCleanName(rawName);
  if (up->name_.empty()) up->name_ = "upload.bin";
  auto peer = libp2p::PeerId::parse(up->peerText_);
  if (!peer) return makeError(Errc::kInvalid, "bad peer id");
  up->peer_ = *peer;
  up->declared_ = declared;
  up->path_ = (std::filesystem::path(deps_.stagingDir()) / "zarvane-send-XXXXXX").string();
  // mkostemp overwrites the six X characters in place, so path_ holds the real file name from here
  // on.
  up->fd_ = ::mkostemp(up->path_.data(), O_CLOEXEC);
  if (up->fd_ < 0) {
    proclog::Logf("[zarvane] could not stage {}: {}", text::goQuote(up->name_),
                  errnoError(errno, "create " + up->path_).text);
    return makeError(Errc::kIo, "could not stage the file");
  }
  if (transfers_) {
    up->transfers_ = transfers_;
    up->rowId_ = transfers_->start(up->peerText_, up->name_, declared, kDirUp, kPhaseStaging,
                                   kOriginPaperclip);
    transfers_->setLocalPath(up->rowId_, up->path_);
  }
  return Result<std::unique_ptr<StagedUpload>>(std::move(up));
}

Result<PushSends::Accepted> PushSends::finishUpload(std::unique_ptr<StagedUpload> up,
                                                    const Status& body) {
  // The body's own error takes precedence over a write error. A body of 9 bytes declared as 100
  // then fails below, while a declared length of -1 skips that test.
  Status copy = body ? up->writeStatus_ : body;
  if (copy && up->declared_ >= 0 && up->written_ < static_cast<std::uint64_t>(up->declared_)) {
    copy = makeError(Errc::kClosed, "the body ended before its declared length");
  }
  // Closed before the push is spawned, because close can still report a write error, and that must
  // fail the upload.
  const int closed = ::close(std::exchange(up->fd_, -1));
  const std::string closeText = closed == 0 ? "<nil>" : errnoError(errno).text;
  const std::string tail = tail10(up->peerText_);
  if (!copy || closed != 0) {
    up->fail("the upload did not finish");
    proclog::Logf("[zarvane] staging {} for {} failed after {} of {} bytes: copy={} close={}",
                  text::goQuote(up->name_), tail, up->written_, up->declared_,
                  copy ? std::string("<nil>") : copy.error().text, closeText);
    return makeError(Errc::kIo, "the upload did not finish");
  }
  if (up->written_ == 0) {
    up->fail("that file was empty");
    proclog::Logf("[zarvane] staging {} for {} got no bytes (Content-Length {})",
                  text::goQuote(up->name_), tail, up->declared_);
    return makeError(Errc::kInvalid, "that file was empty");
  }
  const auto size = static_cast<std::int64_t>(up->written_);
  // The row gets the counted size here, since the declared one may have been -1.
  if (transfers_) transfers_->setPhase(up->rowId_, kPhaseSending, size);
  deps_.spawn("push " + up->name_,
              send(up->peer_, up->peerText_, up->path_, up->name_, size, up->rowId_, true));
  return Accepted{up->name_, size};
}

Result<PushSends::Accepted> PushSends::sendLocal(std::string_view peerTextIn,
                                                 std::string_view pathIn) {
  const std::string peerText(text::trimAsciiSpace(peerTextIn));
  auto peer = libp2p::PeerId::parse(peerText);
  if (!peer) return makeError(Errc::kInvalid, "bad peer id");
  const std::string path(text::trimAsciiSpace(pathIn));
  struct stat st {};
  // The size found here is what the push announces; a file that shrinks before it is read makes
  // the push fail.
  if (::stat(path.c_str(), &st) != 0) {
    return makeError(Errc::kNotFound, proclog::Trunc(errnoError(errno, "stat " + path).text));
  }
  if (S_ISDIR(st.st_mode)) return makeError(Errc::kInvalid, "that is a folder, not a file");
  std::string name = shareCleanName(std::filesystem::path(path).filename().string());
  if (name.empty()) name = "upload.bin";
  std::string rowId;
  if (transfers_) {
    rowId = transfers_->start(peerText, name, st.st_size, kDirUp, kPhaseSending, kOriginPaperclip);
    transfers_->setLocalPath(rowId, path);
  }
  deps_.spawn("push " + name, send(*peer, peerText, path, name, st.st_size, rowId, false));
  return Accepted{name, st.st_size};
}

// Parameters are taken by value because the caller returns while the task still runs. The hooks
// capture them by reference, which holds because they live in the coroutine's frame until
// sendFileOn has finished.
libp2p::Task<void> PushSends::send(libp2p::PeerId peer, std::string peerText, std::string path,
                                   std::string name, std::int64_t size, std::string rowId,
                                   bool staged) {
  RowGuard row;
  if (transfers_) row.hold(transfers_, rowId);
  SendHooks hooks;
  // Counts what the peer already holds: for 3 MiB resumed at 1 MiB, the row is seeded with 1 MiB
  // and progress adds the other 2.
  hooks.resumed = [&](std::int64_t off) {
    if (transfers_) transfers_->seed(rowId, off);
  };
  hooks.progress = [&](std::uint64_t n) {
    if (transfers_) transfers_->add(rowId, static_cast<std::int64_t>(n));
  };
  hooks.connection = [&](const libp2p::Connection* c) {
    if (transfers_) transfers_->setRoute(rowId, c);
  };
  Status st = co_await sendFileOn(deps_, clock_, peer, path, name, size, hooks);
  if (!st) {
    const std::string cut = proclog::Trunc(st.error().text);
    row.finish(true, cut);
    // A staged file is deleted on failure; a local file is the owner's and stays.
    if (staged) ::unlink(path.c_str());
    proclog::Logf("[zarvane] sending {} to {} failed: {}", text::goQuote(name), tail10(peerText),
                  st.error().text);
    deps_.sendErrorLine(peerText, cut);
    co_return;
  }
  row.finish(false);
  // The line carries the local path, the kept copy's path, or the bare name when keeping the copy
  // failed. That last case still counts as sent, since the peer has the file.
  std::string attachPath = path;
  if (staged) {
    auto kept = deps_.keepSentCopy(path, name);
    if (kept) {
      attachPath = *kept;
    } else {
      proclog::Logf("[zarvane] could not keep a copy of {} after sending it: {}",
                    text::goQuote(name), kept.error().text);
      ::unlink(path.c_str());
      attachPath = name;
    }
  }
  deps_.sentLine(peerText, {name, attachPath, size});
}

json::Json PushSends::transfers(std::string_view peerText) {
  const std::string peer(text::trimAsciiSpace(peerText));
  if (!transfers_) return transferListingJson(peer, {});
  return transferListingJson(peer, transfers_->snapshot(peer));
}

// The row is removed first, so it is gone even if no file can be deleted. At most one file goes:
// for "/d/a.bin" that path is tried, then "/d/a.bin.part".
std::string PushSends::purge(std::string_view id, bool deleteFile) {
  if (!transfers_) return {};
  auto row = transfers_->purge(std::string(text::trimAsciiSpace(id)));
  if (!row || !deleteFile || row->localPath.empty()) return {};
  if (::unlink(row->localPath.c_str()) == 0) return row->localPath;
  const std::string part = row->localPath + ".part";
  if (::unlink(part.c_str()) == 0) return part;
  return {};
}

json::Json sendAnswerJson(const Result<PushSends::Accepted>& r) {
  json::Json j = json::Json::object();
  if (!r) {
    j["error"] = r.error().text;
    return j;
  }
  j["sent"] = true;
  j["name"] = r->name;
  j["size"] = r->size;
  return j;
}

}  // namespace zv::files
