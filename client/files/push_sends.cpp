#include "client/files/push_sends.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "client/files/unique_fd.h"
#include "core/json/gojson.h"
#include "core/proclog/proclog.h"
#include "core/text/gofmt.h"
#include "core/text/space.h"

namespace zv::files {

namespace {

std::string tail10(std::string_view s) {
  return std::string(s.size() > 10 ? s.substr(s.size() - 10) : s);
}

// Passes on at most `limit` bytes, then reports one more so the caller sees the overflow.
class CappedSource final : public ByteSource {
 public:
  CappedSource(ByteSource& in, std::uint64_t limit) : in_(in), left_(limit + 1) {}
  libp2p::Task<Result<std::size_t>> readSome(std::span<std::uint8_t> buf) override {
    if (left_ == 0) co_return std::size_t{0};
    if (buf.size() > left_) buf = buf.first(static_cast<std::size_t>(left_));
    auto n = co_await in_.readSome(buf);
    if (n && *n > 0) left_ -= *n;
    co_return n;
  }

 private:
  ByteSource& in_;
  std::uint64_t left_;
};

}  // namespace

PushSends::PushSends(PushSendsDeps& deps, const Clock& clock, TransferTable* transfers)
    : deps_(deps), clock_(clock), transfers_(transfers) {}

libp2p::Task<Result<PushSends::Accepted>> PushSends::sendUpload(std::string peerText,
                                                                std::string rawName,
                                                                ByteSource& body,
                                                                std::int64_t declared) {
  peerText = std::string(text::trimAsciiSpace(peerText));
  std::string name = deps_.cleanName(rawName);
  if (name.empty()) name = "upload.bin";
  auto peer = libp2p::PeerId::parse(peerText);
  if (!peer) co_return makeError(Errc::kInvalid, "bad peer id");
  std::string staged = (std::filesystem::path(deps_.stagingDir()) / "zarvane-send-XXXXXX").string();
  UniqueFd fd(::mkstemp(staged.data()));
  if (!fd) co_return makeError(Errc::kIo, "could not stage the file");
  std::string rowId;
  if (transfers_) {
    rowId = transfers_->start(peerText, name, declared, kDirUp, kPhaseStaging, kOriginPaperclip);
    transfers_->setLocalPath(rowId, staged);
  }
  const Progress progress = [this, &rowId](std::uint64_t n) {
    if (transfers_) transfers_->add(rowId, static_cast<std::int64_t>(n));
  };
  FileSink sink(fd.get());
  CopyResult copied;
  if (declared > kUploadCap) {
    copied.status = makeError(Errc::kTooLarge, "over " + std::to_string(kUploadCap) + " bytes");
  } else {
    CappedSource capped(body, kUploadCap);
    copied = co_await CopyWithProgress(sink, capped, declared, progress, clock_);
    if (copied.status && copied.copied > static_cast<std::uint64_t>(kUploadCap)) {
      copied.status = makeError(Errc::kTooLarge, "over " + std::to_string(kUploadCap) + " bytes");
    }
  }
  const int closed = fd.close();
  const std::string closeText = closed == 0 ? "<nil>" : errnoError(errno).text;
  auto failStaging = [&]() {
    if (transfers_) transfers_->finish(rowId, true, "the upload did not finish");
    ::unlink(staged.c_str());
  };
  if (!copied.status || closed != 0) {
    failStaging();
    proclog::Logf("[zarvane] staging {} for {} failed after {} of {} bytes: copy={} close={}",
                  text::goQuote(name), tail10(peerText), copied.copied, declared,
                  copied.status ? std::string("<nil>") : copied.status.error().text, closeText);
    co_return makeError(Errc::kIo, "the upload did not finish");
  }
  if (copied.copied == 0) {
    if (transfers_) transfers_->finish(rowId, true, "that file was empty");
    ::unlink(staged.c_str());
    proclog::Logf("[zarvane] staging {} for {} got no bytes (Content-Length {})",
                  text::goQuote(name), tail10(peerText), declared);
    co_return makeError(Errc::kInvalid, "that file was empty");
  }
  const auto size = static_cast<std::int64_t>(copied.copied);
  if (transfers_) transfers_->setPhase(rowId, kPhaseSending, size);
  deps_.spawn("push " + name, send(*peer, peerText, staged, name, size, rowId, true));
  co_return Accepted{name, size};
}

Result<PushSends::Accepted> PushSends::sendLocal(std::string_view peerTextIn,
                                                 std::string_view pathIn) {
  const std::string peerText(text::trimAsciiSpace(peerTextIn));
  auto peer = libp2p::PeerId::parse(peerText);
  if (!peer) return makeError(Errc::kInvalid, "bad peer id");
  const std::string path(text::trimAsciiSpace(pathIn));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return makeError(Errc::kNotFound, proclog::Trunc(errnoError(errno, "stat " + path).text));
  }
  if (S_ISDIR(st.st_mode)) return makeError(Errc::kInvalid, "that is a folder, not a file");
  std::string name = deps_.cleanName(std::filesystem::path(path).filename().string());
  if (name.empty()) name = "upload.bin";
  std::string rowId;
  if (transfers_) {
    rowId = transfers_->start(peerText, name, st.st_size, kDirUp, kPhaseSending, kOriginPaperclip);
    transfers_->setLocalPath(rowId, path);
  }
  deps_.spawn("push " + name, send(*peer, peerText, path, name, st.st_size, rowId, false));
  return Accepted{name, st.st_size};
}

libp2p::Task<void> PushSends::send(libp2p::PeerId peer, std::string peerText, std::string path,
                                   std::string name, std::int64_t size, std::string rowId,
                                   bool staged) {
  RowGuard row;
  if (transfers_) row.hold(transfers_, rowId);
  SendHooks hooks;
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
    if (staged) ::unlink(path.c_str());
    proclog::Logf("[zarvane] sending {} to {} failed: {}", text::goQuote(name), tail10(peerText),
                  st.error().text);
    deps_.sendErrorLine(peerText, cut);
    co_return;
  }
  row.finish(false);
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
