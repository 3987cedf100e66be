/*
 * Pushes one local file over a stream as a header record, the raw bytes and, if the receiver asked
 * for it, a hash trailer, then waits for the receiver's ack record. sendFileOn picks the exchange
 * by the protocol the opened stream settled on; both exchanges open the file anew and hand the
 * bytes to sendBody, which overlaps disk reads with stream writes. The resumable exchange runs one
 * digest over the skipped prefix and the sent rest, so its trailer covers the whole file. A prefix
 * mismatch comes back as one particular error, which sendFileOn turns into a second attempt from
 * offset 0.
 */
#include "client/files/sender.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <chrono>
#include <memory>
#include <tuple>

#include "client/files/push_wire.h"
#include "core/base/unique_fd.h"
#include "core/partfile/partfile.h"
#include "core/proclog/proclog.h"
#include "core/text/space.h"

namespace zv::files {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

// This text is part of the error's identity: isDifferentPartial() compares it whole, so an error
// that gained context on its way up would no longer start the second attempt.
constexpr std::string_view kDifferentPartial = "the partial file at the other end is not this file";

std::string firstNonBlank(const std::string& a, std::string_view b) {
  return text::trimAsciiSpace(a).empty() ? std::string(b) : a;
}

Result<UniqueFd> openForSending(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return wrap(errnoError(errno, "open " + path), "open file");
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return fd;
}

// n counts only while status is ok; the failure paths leave it at 0.
struct Chunk {
  Status status;
  std::size_t n = 0;
};

// Reads the next piece of the file (at most buf.size() bytes) and feeds it to the digest.
libp2p::Task<Chunk> readChunk(int fd, std::span<std::uint8_t> buf, const std::string& name,
                              partfile::Xxh64* digest) {
  // A plain blocking read with no suspension point. It may return fewer bytes than asked, so
  // callers go by n, not by the buffer's size.
  ssize_t n = ::read(fd, buf.data(), buf.size());
  while (n < 0 && errno == EINTR) n = ::read(fd, buf.data(), buf.size());
  if (n < 0) co_return Chunk{wrap(errnoError(errno), "read file")};
  // sendBody asks only while bytes are still owed, so a read of 0 means the file is shorter than
  // the size announced in the header.
  if (n == 0) co_return Chunk{makeError(Errc::kClosed, "unexpected eof while reading " + name)};
  const std::size_t got = static_cast<std::size_t>(n);
  if (digest) digest->update(buf.first(got));
  co_return Chunk{{}, got};
}

// Sends `remaining` bytes from the file's current position, each chunk also into the digest.
// While one chunk goes out, the next is read from the file.
libp2p::Task<Status> sendBody(libp2p::Stream& s, int fd, const std::string& name,
                              std::uint64_t remaining, partfile::Xxh64* digest,
                              DeadlineKeeper& deadline, const Progress& progress) {
  // Needed for more than speed: with nothing left, want() would be 0, and readChunk would report
  // the empty read as an unexpected eof.
  if (remaining == 0) co_return okStatus();
  // Two buffers, because the write still uses one while the look-ahead read fills the other.
  auto one = std::make_unique_for_overwrite<std::uint8_t[]>(kChunkSize);
  auto two = std::make_unique_for_overwrite<std::uint8_t[]>(kChunkSize);
  std::uint8_t* cur = one.get();
  std::uint8_t* next = two.get();
  auto want = [](std::uint64_t left) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(kChunkSize, left));
  };
  Chunk chunk = co_await readChunk(fd, {cur, want(remaining)}, name, digest);
  for (;;) {
    // Checks the first read and every look-ahead read. A failed look-ahead surfaces here one round
    // later, after the chunk before it was sent and reported to progress.
    if (!chunk.status) co_return std::move(chunk.status);
    const std::span<const std::uint8_t> out(cur, chunk.n);
    // Lowered before the write, because the look-ahead below sizes its read by what is left after
    // this chunk.
    remaining -= chunk.n;
    Status sent;
    Chunk following;
    if (remaining == 0) {
      sent = co_await s.write(out);
    } else {
      // Completes when both halves are done, so neither buffer is in use once the loop goes on.
      // Only one read runs at a time, which keeps the digest in file order.
      auto both = s.write(out) && readChunk(fd, {next, want(remaining)}, name, digest);
      std::tie(sent, following) = co_await std::move(both);
    }
    if (!sent) co_return wrap(std::move(sent).error(), "send file bytes");
    deadline.touch();
    if (progress) progress(chunk.n);
    if (remaining == 0) co_return okStatus();
    chunk = std::move(following);
    // The look-ahead bytes lie in next; the swap makes them the chunk to send and frees the sent
    // buffer for the following read.
    std::swap(cur, next);
  }
}

}  // namespace

Error differentPartialError() { return makeError(Errc::kExists, std::string(kDifferentPartial)); }

// How long a sender that starts over waits for the other end to let go of its partial file.
constexpr auto kLetGoWait = std::chrono::seconds(5);

bool isDifferentPartial(const Error& e) {
  return e.kind == Errc::kExists && e.text == kDifferentPartial;
}

libp2p::Task<Status> ExchangeStream(libp2p::Stream& s, const std::string& path,
                                    const std::string& name, std::int64_t size,
                                    const Progress& progress, const Clock& clock) {
  auto fd = openForSending(path);
  if (!fd) co_return std::move(fd).error();
  DeadlineKeeper deadline(&s);
  deadline.arm();
  FileTransferHeader header{name, size, rfc3339(clock.now())};
  if (auto st = co_await writeRecord(s, header); !st) {
    co_return wrap(std::move(st).error(), "write file header");
  }
  // A negative size would wrap in the cast (-1 becomes 18446744073709551615); it is sent as an
  // empty body instead.
  const std::uint64_t body = size > 0 ? static_cast<std::uint64_t>(size) : 0;
  // The body follows the header without waiting for an answer, and no digest is kept because this
  // protocol has no trailer.
  if (auto st = co_await sendBody(s, fd->get(), name, body, nullptr, deadline, progress); !st) {
    co_return st;
  }
  FileTransferAck ack;
  if (auto st = co_await readRecord(s, ack); !st)
    co_return wrap(std::move(st).error(), "read file ack");
  if (ack.ok) co_return okStatus();
  co_return makeError(Errc::kDenied,
                      "listener rejected file: " + firstNonBlank(ack.err, "unknown error"));
}

libp2p::Task<Status> ExchangeResumable(libp2p::Stream& s, const std::string& path,
                                       const std::string& name, std::int64_t size,
                                       std::int64_t modTime, bool reset,
                                       const std::function<void(std::int64_t)>& resumed,
                                       const Progress& progress, const Clock& clock) {
  auto fd = openForSending(path);
  if (!fd) co_return std::move(fd).error();
  DeadlineKeeper deadline(&s);
  deadline.arm();
  ResumeHeader header{name, size, rfc3339(clock.now()), modTime, true, reset};
  if (auto st = co_await writeRecord(s, header); !st) {
    co_return wrap(std::move(st).error(), "write file header");
  }
  ResumeAck answer;
  if (auto st = co_await readRecord(s, answer); !st) {
    co_return wrap(std::move(st).error(), "read resume ack");
  }
  if (!answer.err.empty()) {
    co_return makeError(Errc::kDenied, "the other end refused the file: " + answer.err);
  }
  // Keeps the subtraction for the body length from going negative. For a 100 byte file offsets 0
  // to 100 pass; 100 itself is valid and leaves no body, only the trailer and the ack.
  if (answer.offset < 0 || answer.offset > size) {
    co_return makeError(Errc::kProtocol, "nonsensical resume offset " +
                                             std::to_string(answer.offset) + " for a " +
                                             std::to_string(size) + " byte file");
  }
  partfile::Xxh64 digest;
  if (answer.offset > 0) {
    // Leaves the digest primed with the prefix, so that sendBody can carry on with it. With offset
    // 40 of 100, 40 bytes are hashed here and 60 while sending, and the trailer covers all 100.
    auto prefix = partfile::HashFilePrefix(path, static_cast<std::uint64_t>(answer.offset), digest);
    if (!prefix) co_return wrap(std::move(prefix).error(), "hash the part already sent");
    if (!answer.prefixHash.empty() && answer.prefixHash != *prefix) {
      co_return differentPartialError();
    }
    // The prefix was hashed through the path, so this descriptor still stands at 0 and would
    // otherwise send the start of the file again.
    if (::lseek(fd->get(), answer.offset, SEEK_SET) < 0) {
      co_return wrap(errnoError(errno), "seek to the resume point");
    }
    // Called only after the prefix check and the seek, so a partial file that turns out to be
    // different is never reported as progress.
    if (resumed) resumed(answer.offset);
  }
  const auto body = static_cast<std::uint64_t>(size - answer.offset);
  if (auto st = co_await sendBody(s, fd->get(), name, body, &digest, deadline, progress); !st) {
    co_return st;
  }
  // A receiver that named no hash algorithm gets no trailer; the next record is then its ack.
  if (!answer.hashAlgo.empty()) {
    const HashTrailer trailer{partfile::HashHex(digest)};
    if (auto st = co_await writeRecord(s, trailer); !st) {
      co_return wrap(std::move(st).error(), "write hash trailer");
    }
  }
  FileTransferAck ack;
  if (auto st = co_await readRecord(s, ack); !st)
    co_return wrap(std::move(st).error(), "read file ack");
  if (ack.ok) co_return okStatus();
  co_return makeError(
      Errc::kDenied, "the other end rejected the file: " + firstNonBlank(ack.err, "unknown error"));
}

libp2p::Task<Status> sendFileOn(PushDialer& dialer, const Clock& clock, const libp2p::PeerId& peer,
                                const std::string& path, const std::string& name, std::int64_t size,
                                const SendHooks& hooks) {
  std::int64_t modTime = 0;
  struct stat st {};
  // A failed stat does not stop the push: the time stays 0, and a file that cannot be opened is
  // reported by the exchange.
  if (::stat(path.c_str(), &st) == 0) modTime = st.st_mtim.tv_sec;
  // The first attempt lets the receiver resume, the second sets reset. Only a different partial
  // file leads from one to the other.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool reset = attempt == 1;
    std::vector<std::string> protocols{std::string(kResumableProtocol),
                                       std::string(kPlainProtocol)};
    auto opened = co_await dialer.openPushStream(peer, std::move(protocols));
    if (!opened) co_return std::move(opened).error();
    libp2p::StreamPtr s = *opened;
    if (hooks.connection) hooks.connection(s->connection().get());
    // A plain push has no offset and no prefix to disagree about, so its result is final.
    if (s->protocol() != kResumableProtocol) {
      auto result = co_await ExchangeStream(*s, path, name, size, hooks.progress, clock);
      s->close();
      co_return result;
    }
    auto result = co_await ExchangeResumable(*s, path, name, size, modTime, reset, hooks.resumed,
                                             hooks.progress, clock);
    if (!result && !reset && isDifferentPartial(result.error())) {
      // The other end still holds its partial file for this session until it sees the body
      // end; it answers once it has let go. Starting over before that would find the part
      // taken, write a second one beside it and leave the first behind.
      s->closeWrite();
      // Bounds the wait for a peer that never answers. What the read yields is ignored: data, end
      // of stream, error and timeout all lead to the close below.
      s->setReadDeadline(libp2p::Clock::now() + kLetGoWait);
      std::array<std::uint8_t, 512> answer{};
      (void)co_await s->readSome(answer);
    }
    s->close();
    // Success, any other error and whatever the second attempt gave end here, so the file is
    // started over at most once.
    if (result || reset || !isDifferentPartial(result.error())) co_return result;
    proclog::Logf(
        "[file] {}: the other end held a different partial file; sending it again "
        "from the start",
        name);
  }
  co_return makeError("unreachable");  // the second attempt always returns
}

}  // namespace zv::files
