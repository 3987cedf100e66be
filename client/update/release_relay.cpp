/*
 * Asks relays one after another for a release file and returns the path of the first whose digest
 * matches. An attempt dials, opens a stream, sends the request and then feeds what it reads to a
 * ReleaseAnswer, whose hooks create the temporary file and hash and write the same unpacked
 * pieces. Early returns leave the cleanup to destructors: TempFile deletes the file and
 * AttemptCounter takes the bytes back, unless the last steps mark success. wireReleaseFromRelay
 * binds all this into the function the updater's hook holds.
 */
#include "client/update/release_relay.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <boost/algorithm/hex.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <chrono>
#include <iterator>

#include "client/stats/stream_watch.h"
#include "client/update/release_answer.h"
#include "core/base/fd_io.h"
#include "core/base/unique_fd.h"
#include "core/json/gojson.h"
#include "core/proclog/proclog.h"
#include "core/text/gofmt.h"

namespace zv::update {
namespace {

using namespace std::chrono_literals;

constexpr auto kDialLimit = 10s;
constexpr auto kAttemptLimit = 300s;

// Peer ids of one key type begin alike, so the last 10 characters tell them apart better; shorter
// ids stay whole.
std::string shortId(const libp2p::PeerId& id) {
  const std::string s = id.toBase58();
  return s.size() <= 10 ? s : s.substr(s.size() - 10);
}

// The temporary file of one attempt: removed when the attempt does not keep it, whichever
// way it ends (an error, a cancelled task).
class TempFile {
 public:
  ~TempFile() {
    fd_.reset();
    // path_ is set only once create succeeded, so an attempt that made no file unlinks nothing.
    if (!path_.empty() && !kept_) ::unlink(path_.c_str());
  }
  Status create(const std::string& folder) {
    std::string pattern = folder + "/.halvik-update-relay-XXXXXX";
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return errnoError(errno, "create temp");
    fd_.reset(fd);
    path_ = std::move(pattern);
    return okStatus();
  }
  int fd() const { return fd_.get(); }
  bool open() const { return static_cast<bool>(fd_); }
  const std::string& path() const { return path_; }
  Status close() {
    // The descriptor is given up before closing, so the destructor cannot close it again; the
    // result matters because a write error may surface only here.
    if (::close(fd_.release()) != 0) return errnoError(errno, "close " + path_);
    return okStatus();
  }
  void keep() { kept_ = true; }

 private:
  UniqueFd fd_;
  std::string path_;
  bool kept_ = false;
};

// SHA-256 over the bytes given, as lower-case hexadecimal.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const std::uint8_t> b) { EVP_DigestUpdate(ctx_, b.data(), b.size()); }
  // Ends the hash, so it is called once, after the last update; 32 digest bytes become 64
  // characters.
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    std::string out;
    boost::algorithm::hex_lower(md, md + len, std::back_inserter(out));
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// hex() gives lower case while the expected digest may hold capitals: "AB" equals "ab". An empty
// or shortened digest fails on its length.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The bytes an attempt read: taken back from the progress unless the attempt succeeds.
struct AttemptCounter {
  ProgressState& progress;
  std::int64_t n = 0;
  bool succeeded = false;
  // Also runs when the task is destroyed while waiting: after 3000 bytes read, Rewind(3000) takes
  // this attempt's share out again.
  ~AttemptCounter() {
    if (!succeeded) progress.Rewind(n);
  }
  void add(std::size_t bytes) {
    n += static_cast<std::int64_t>(bytes);
    progress.Advance(static_cast<std::int64_t>(bytes));
  }
};

}  // namespace

std::string digestMismatch(std::string_view got, std::string_view want) {
  return "sha256 mismatch: got " + std::string(got.substr(0, 12)) + " want " +
         std::string(want.substr(0, 12));
}

// The strings and the relay are held in the coroutine and last through its suspensions; host and
// progress are references that must outlive the task.
libp2p::Task<Result<std::string>> downloadReleaseFromOneRelay(ContextPtr ctx, libp2p::Host& host,
                                                              presence::PeerAddrs relay,
                                                              ProgressState& progress,
                                                              std::string name, std::string sha256,
                                                              std::string folder) {
  AttemptCounter counter{progress};
  auto conn = co_await host.connect(relay.id, relay.addrs, libp2p::Clock::now() + kDialLimit);
  if (!conn) co_return wrap(std::move(conn).error(), "dial");

  // Taken after dialling, so time spent connecting does not shorten the stream's 300 s.
  const auto deadline = libp2p::Clock::now() + kAttemptLimit;
  // Built before the co_await: g++ 12 cannot keep an initializer list's array in a frame.
  std::vector<std::string> protocols(1, std::string(kReleaseProtocol));
  libp2p::NewStreamOptions options;
  options.deadline = deadline;
  options.allowLimited = true;
  auto opened = co_await host.newStream(relay.id, std::move(protocols), options);
  if (!opened) co_return wrap(std::move(opened).error(), "open stream");
  libp2p::StreamPtr s = *opened;
  stats::StreamCloser closer(s);
  stats::StreamWatch watch(co_await boost::asio::this_coro::executor, s, deadline, ctx);

  const std::string request = json::MarshalLine(wire::toJson(wire::ReleaseReq{name}));
  if (auto st = co_await s->write(libp2p::asBytes(request)); !st) {
    co_return wrap(std::move(st).error(), "send request");
  }

  // file and digest come before answer because its hooks refer to them: answer, declared later, is
  // destroyed first.
  TempFile file;
  Sha256 digest;
  ReleaseAnswer answer({
      .header =
          [&progress](const wire::ReleaseResp& resp) {
            if (resp.size > 0) progress.SetTotal(resp.size);
          },
      .bodyStart = [&] { return file.create(folder); },
      .body =
          [&](std::span<const std::uint8_t> bytes) {
            digest.update(bytes);
            return writeAllFd(file.fd(), bytes);
          },
  });
  std::vector<std::uint8_t> buf(64 * 1024);
  while (true) {
    auto got = co_await s->readSome(buf);
    if (!got) co_return answer.streamError(std::move(got).error());
    if (*got == 0) break;
    // Counted before feed, so a piece that makes the answer fail is taken back as well.
    counter.add(*got);
    if (auto st = answer.feed({buf.data(), *got}); !st) co_return std::move(st).error();
  }
  if (auto st = answer.finish(); !st) co_return std::move(st).error();
  // finish succeeds only after a full gzip member, which means bodyStart has run and a file is
  // open.
  if (auto st = file.close(); !st) co_return std::move(st).error();

  const std::string got = digest.hex();
  if (!equalFold(got, sha256)) co_return makeError(Errc::kInvalid, digestMismatch(got, sha256));
  // Reached only with a matching digest, so the file and its bytes in the progress are kept
  // together.
  file.keep();
  counter.succeeded = true;
  co_return file.path();
}

libp2p::Task<Result<std::string>> downloadReleaseFromRelays(ContextPtr ctx, libp2p::HostPtr host,
                                                            RelayList relays,
                                                            ProgressState& progress,
                                                            std::string name, std::string sha256,
                                                            std::string folder) {
  if (!host || !relays) co_return makeError(Errc::kFailed, "release-via-relay: not ready");
  const std::vector<presence::PeerAddrs> list = relays();
  if (list.empty()) co_return makeError(Errc::kNotFound, "release-via-relay: no known relays");
  // The list is not empty, so a loop that runs to its end has put the last relay's error here.
  Error last;
  for (const auto& relay : list) {
    // Checked before each relay, the first included; a cancel during the last attempt gives that
    // attempt's own result instead.
    if (ctx->cancelled()) co_return makeError(Errc::kCancelled, ctx->reason());
    auto path =
        co_await downloadReleaseFromOneRelay(ctx, *host, relay, progress, name, sha256, folder);
    if (path) {
      proclog::Logf("[update] got release {} from relay {}", text::goQuote(name),
                    shortId(relay.id));
      co_return path;
    }
    proclog::Logf("[update] relay {} did not serve {}: {}", shortId(relay.id), text::goQuote(name),
                  path.error().text);
    last = std::move(path).error();
  }
  co_return last;
}

void wireReleaseFromRelay(RelayDownloadHook& hook, std::weak_ptr<libp2p::Host> host,
                          RelayList relays, ProgressState& progress) {
  // The hook keeps a reference to progress, which must outlive it. The lambda is not itself a
  // coroutine: it copies relays and locks the host on each call, so the running task holds both
  // without reaching back into the lambda.
  hook.install([host = std::move(host), relays = std::move(relays), &progress](
                   ContextPtr ctx, std::string name, std::string sha256, std::string folder) {
    return downloadReleaseFromRelays(std::move(ctx), host.lock(), relays, progress, std::move(name),
                                     std::move(sha256), std::move(folder));
  });
}

}  // namespace zv::update
