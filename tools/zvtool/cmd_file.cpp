// The file push test peer: our own libp2p host with a key of its own, speaking the file push
// protocols so that tests and people can push without a second program instance.
//
//   zvtool file-push ADDR FILE [--name NAME] [--key KEYFILE] [--plain] [--rate MIB]
//                    [--size BYTES]
//       pushes FILE to the peer at ADDR (ending in /p2p/<id>) over "/halvik/file/1.1.0"
//       (with --plain over "/halvik/file/1.0.0"), printing progress to stderr. --rate sends
//       at most MIB MiB per second (to watch a push, or to cut one off part way); --size
//       announces that many bytes instead of the file's size (a receiver must refuse what
//       does not fit before it writes anything; a file shorter than that fails part way).
//   zvtool file-receive [--listen ADDR] [--dir DIR] [--key KEYFILE] [--allow ID,ID...]
//                       [--free BYTES]
//       answers both protocols into DIR ("received"), printing its addresses, then one
//       "stored NAME -> PATH (SIZE bytes)" line per file, until interrupted. With --allow only
//       those peers may push; --free pretends the disk has that much room.
//   zvtool file-peer-id --key KEYFILE
//       the peer id of a key file (made when missing), to put on a receiver's allowlist
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "client/files/push_wire.h"
#include "client/files/receiver.h"
#include "client/files/sender.h"
#include "core/text/units.h"
#include "libp2p/host/host.h"
#include "p2p/base/key_file.h"
#include "tools/zvtool/command.h"

namespace {

namespace asio = boost::asio;
namespace files = zv::files;
using namespace std::chrono_literals;
using libp2p::Task;

struct Flags {
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;
  bool has(const std::string& k) const { return values.count(k) > 0; }
  std::string get(const std::string& k) const {
    auto it = values.find(k);
    return it == values.end() ? "" : it->second;
  }
};

// --name VALUE pairs for the flags that take a value, bare --flag for the rest.
std::optional<Flags> parseFlags(const std::vector<std::string>& args,
                                std::set<std::string> withValue, std::set<std::string> bare) {
  Flags f;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.rfind("--", 0) != 0) {
      f.positional.push_back(a);
      continue;
    }
    const std::string k = a.substr(2);
    if (bare.count(k)) {
      f.values[k] = "1";
    } else if (withValue.count(k) && i + 1 < args.size()) {
      f.values[k] = args[++i];
    } else {
      return std::nullopt;
    }
  }
  return f;
}

class Pool {
  template <class T>
  static Task<void> into(Task<T> t, std::optional<T>& out) {
    out.emplace(co_await std::move(t));
  }

 public:
  Pool() {
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { ioc.run(); });
  }
  ~Pool() {
    work_.reset();
    ioc.stop();
    for (auto& t : threads_) t.join();
  }
  // Runs a coroutine on the pool and waits for its result.
  template <class T>
  T run(Task<T> t) {
    std::optional<T> out;
    asio::co_spawn(ioc, into(std::move(t), out), asio::use_future).get();
    return std::move(*out);
  }
  asio::io_context ioc;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc);
  std::vector<std::thread> threads_;
};

zv::Result<libp2p::PrivateKey> keyFrom(const Flags& f) {
  if (!f.has("key")) return libp2p::PrivateKey::generateEd25519();
  auto k = zv::p2p::LoadOrCreateKey(f.get("key"));
  if (!k) return std::move(k).error();
  return std::move(k->key);
}

zv::Result<libp2p::HostPtr> makeHost(Pool& pool, libp2p::PrivateKey key) {
  libp2p::HostOptions o;
  o.identity = std::move(key);
  o.agentVersion = "zvtool";
  return libp2p::Host::create(pool.ioc.get_executor(), std::move(o));
}

int fail(const std::string& what) {
  std::fprintf(stderr, "zvtool: %s\n", what.c_str());
  return 1;
}

class HostDialer final : public files::PushDialer {
 public:
  HostDialer(libp2p::HostPtr h, bool plainOnly) : h_(std::move(h)), plainOnly_(plainOnly) {}
  Task<zv::Result<libp2p::StreamPtr>> openPushStream(const libp2p::PeerId& peer,
                                                     std::vector<std::string> protocols) override {
    if (plainOnly_) protocols.assign(1, std::string(files::kPlainProtocol));
    libp2p::NewStreamOptions o;
    o.deadline = libp2p::Clock::now() + 20s;
    o.allowLimited = true;
    co_return co_await h_->newStream(peer, std::move(protocols), o);
  }

 private:
  libp2p::HostPtr h_;
  bool plainOnly_;
};

// A whole number from a flag's text.
template <class T>
std::optional<T> number(const std::string& t) {
  T v{};
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

int filePush(const std::vector<std::string>& args) {
  auto f = parseFlags(args, {"name", "key", "rate", "size"}, {"plain"});
  if (!f || f->positional.size() != 2) {
    std::fprintf(stderr,
                 "usage: zvtool file-push ADDR FILE [--name NAME] [--key KEYFILE] "
                 "[--plain] [--rate MIB] [--size BYTES]\n");
    return 2;
  }
  std::optional<std::int64_t> size;
  if (f->has("size")) {
    size = number<std::int64_t>(f->get("size"));
    if (!size || *size < 0) return fail("--size takes a byte count");
  }
  double rate = 0;  // MiB per second; 0: as fast as it goes
  if (f->has("rate")) {
    auto r = number<std::uint32_t>(f->get("rate"));
    if (!r || *r == 0) return fail("--rate takes a whole number of MiB per second above 0");
    rate = *r;
  }
  auto addr = libp2p::Multiaddr::parse(f->positional[0]);
  if (!addr || !addr->peerId()) return fail("the address must end in /p2p/<peer id>");
  const libp2p::PeerId peer = *addr->peerId();
  const std::string path = f->positional[1];
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail(path + " is not a readable file");
  }
  const std::int64_t announced = size ? *size : static_cast<std::int64_t>(st.st_size);
  const std::string name =
      f->has("name") ? f->get("name") : std::filesystem::path(path).filename().string();
  auto key = keyFrom(*f);
  if (!key) return fail(key.error().text);
  Pool pool;
  auto host = makeHost(pool, std::move(*key));
  if (!host) return fail(host.error().text);
  std::fprintf(stderr, "peer id: %s\n", (*host)->id().toBase58().c_str());
  std::vector<libp2p::Multiaddr> addrs(1, *addr);
  auto conn = pool.run((*host)->connect(peer, std::move(addrs), libp2p::Clock::now() + 20s));
  if (!conn) return fail("connect: " + conn.error().text);

  HostDialer dialer(*host, f->has("plain"));
  const auto start = std::chrono::steady_clock::now();
  auto lastPrint = start;
  std::uint64_t sent = 0;
  std::int64_t resumedAt = 0;
  files::SendHooks hooks;
  hooks.resumed = [&](std::int64_t off) {
    resumedAt = off;
    std::fprintf(stderr, "resumed from %s\n", zv::text::DataSize(off).c_str());
  };
  hooks.progress = [&](std::uint64_t n) {
    sent += n;
    if (rate > 0) {
      // Paced on the push's own task: the next chunk leaves once the bytes so far are due.
      const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(sent / 1048576.0 / rate));
      std::this_thread::sleep_until(due);
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - lastPrint < 500ms) return;
    lastPrint = now;
    const double secs = std::chrono::duration<double>(now - start).count();
    std::fprintf(stderr, "progress: %llu of %lld bytes, %.1f MiB/s\n",
                 static_cast<unsigned long long>(sent + resumedAt),
                 static_cast<long long>(announced), sent / 1048576.0 / secs);
  };
  hooks.connection = [](const libp2p::Connection* c) {
    if (c) std::fprintf(stderr, "over %s\n", c->remoteAddr().toString().c_str());
  };
  auto result =
      pool.run(files::sendFileOn(dialer, zv::systemClock(), peer, path, name, announced, hooks));
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  (*host)->close();
  if (!result) return fail(result.error().text);
  std::printf("pushed %s (%lld bytes, %llu sent) in %.2f s, %.1f MiB/s\n", name.c_str(),
              static_cast<long long>(announced), static_cast<unsigned long long>(sent), secs,
              sent / 1048576.0 / secs);
  return 0;
}

// The receiving side's view of the program: an allowlist of peer ids, the files switch on,
// a folder, the disk's free space (or a pretended one) and a line per stored file.
class ToolDeps final : public files::ReceiverDeps {
 public:
  ToolDeps(std::set<std::string> allow, std::string dir, std::optional<std::uint64_t> free)
      : allow_(std::move(allow)), dir_(std::move(dir)), free_(free) {}
  Task<bool> mayPush(const libp2p::PeerId& peer) override {
    co_return allow_.empty() || allow_.count(peer.toBase58()) > 0;
  }
  bool filesServiceOn() const override { return true; }
  std::string userOf(const libp2p::PeerId& peer) override { return peer.toBase58(); }
  void setRecentPeer(const libp2p::PeerId&, const std::string&) override {}
  std::string receivedDir() const override { return dir_; }
  zv::Result<std::uint64_t> freeBytes(const std::string& dir) const override {
    if (free_) return *free_;
    return files::freeBytesOn(dir);
  }
  void stored(const files::ReceivedFile& f) override {
    std::lock_guard lock(mu_);
    std::printf("stored %s -> %s (%lld bytes)\n", f.name.c_str(), f.storedPath.c_str(),
                static_cast<long long>(f.size));
    std::fflush(stdout);
  }

 private:
  const std::set<std::string> allow_;
  const std::string dir_;
  const std::optional<std::uint64_t> free_;
  std::mutex mu_;
};

int fileReceive(const std::vector<std::string>& args) {
  auto f = parseFlags(args, {"listen", "dir", "key", "allow", "free"}, {});
  if (!f || !f->positional.empty()) {
    std::fprintf(stderr,
                 "usage: zvtool file-receive [--listen ADDR] [--dir DIR] [--key KEYFILE] "
                 "[--allow ID,ID...] [--free BYTES]\n");
    return 2;
  }
  auto listen =
      libp2p::Multiaddr::parse(f->has("listen") ? f->get("listen") : "/ip4/127.0.0.1/tcp/0");
  if (!listen) return fail(listen.error().text);
  std::set<std::string> allow;
  for (std::string rest = f->get("allow"); !rest.empty();) {
    const auto comma = rest.find(',');
    allow.insert(rest.substr(0, comma));
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
  }
  std::optional<std::uint64_t> free;
  if (f->has("free")) {
    free = number<std::uint64_t>(f->get("free"));
    if (!free) return fail("--free takes a byte count");
  }
  auto key = keyFrom(*f);
  if (!key) return fail(key.error().text);
  Pool pool;
  auto host = makeHost(pool, std::move(*key));
  if (!host) return fail(host.error().text);
  if (auto st = (*host)->listen({*listen}); !st) return fail(st.error().text);

  ToolDeps deps(std::move(allow), f->has("dir") ? f->get("dir") : "received", free);
  files::PanelState panel(zv::systemClock());
  files::TransferTable transfers(zv::systemClock());
  files::NameClaims claims;
  files::Receiver receiver(deps, zv::systemClock(), panel, &transfers, claims);
  receiver.registerOn(**host);
  for (const auto& a : (*host)->addrs()) {
    std::printf("%s/p2p/%s\n", a.toString().c_str(), (*host)->id().toBase58().c_str());
  }
  std::fflush(stdout);
  std::promise<void> stop;
  asio::signal_set signals(pool.ioc, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) { stop.set_value(); });
  stop.get_future().wait();
  (*host)->close();
  return 0;
}

int filePeerId(const std::vector<std::string>& args) {
  auto f = parseFlags(args, {"key"}, {});
  if (!f || !f->has("key") || !f->positional.empty()) {
    std::fprintf(stderr, "usage: zvtool file-peer-id --key KEYFILE\n");
    return 2;
  }
  auto key = keyFrom(*f);
  if (!key) return fail(key.error().text);
  std::printf("%s\n", libp2p::PeerId::fromPublicKey(key->publicKey()).toBase58().c_str());
  return 0;
}

}  // namespace

ZV_TOOL_COMMAND("file-push",
                "ADDR FILE [--name N] [--key K] [--plain] [--rate MIB] [--size B]: push a file "
                "to a peer",
                filePush);
ZV_TOOL_COMMAND("file-receive",
                "[--listen A] [--dir D] [--key K] [--allow IDS] [--free B]: receive pushed files",
                fileReceive);
ZV_TOOL_COMMAND("file-peer-id", "--key KEYFILE: the peer id of a key file (made when missing)",
                filePeerId);
