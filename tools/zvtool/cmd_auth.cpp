// Authorisation and standing-permission commands: zvtool acts as a peer with a dialer key of
// its own (a file, made on first use) and speaks the handshake and the permit protocol to a
// listener; auth-listener runs a small listener with an allowlist, the handshake and permit
// handlers and the owner's permit and device-admission routes, for end-to-end checks.
//
//   zvtool auth-id --key FILE
//   zvtool auth2 --addr MULTIADDR --key FILE [--target ID] [--clock-offset SECONDS] [--code C]
//                [--want-email-code]
//   zvtool auth1 --addr MULTIADDR --key FILE [--sign-text]
//   zvtool permit list|request CAP [--note TEXT] --addr MULTIADDR --key FILE
//   zvtool auth-listener --state DIR [--shell-on] [--admin-on] [--owner-wait SECONDS]
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <charconv>
#include <cstdio>
#include <future>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/access/auth_records.h"
#include "client/access/dialer_identity.h"
#include "client/access/invite_code.h"
#include "client/access/permit_protocol.h"
#include "client/api/routes/routes.h"
#include "client/api/web.h"
#include "client/approvals/approval_queues.h"
#include "client/authnet/auth_dialer.h"
#include "client/authnet/auth_streams.h"
#include "client/authnet/listener_access.h"
#include "client/authnet/stream_json.h"
#include "core/http/server.h"
#include "libp2p/host/host.h"
#include "tools/zvtool/command.h"

// GCC 12 pairs Asio's coroutine-frame deallocation with an aligned_alloc it inlined from
// elsewhere and reports -Wmismatched-new-delete; the frames use Asio's own matching pair.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using libp2p::Task;
using zv::Result;
using zv::Status;

int fail(const std::string& text) {
  std::fprintf(stderr, "zvtool: %s\n", text.c_str());
  return 1;
}

// "--name value" options after the positional arguments; flags map to "".
struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string> opts;
  std::string get(const std::string& k) const {
    auto it = opts.find(k);
    return it == opts.end() ? "" : it->second;
  }
  bool has(const std::string& k) const { return opts.count(k) != 0; }
};
Args parse(const std::vector<std::string>& in, std::initializer_list<std::string_view> flags) {
  Args a;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i].rfind("--", 0) == 0) {
      std::string k = in[i].substr(2);
      bool flag = std::find(flags.begin(), flags.end(), k) != flags.end();
      a.opts[k] = !flag && i + 1 < in.size() ? in[++i] : "";
    } else {
      a.positional.push_back(in[i]);
    }
  }
  return a;
}

// A whole number option; nullopt when it is not one.
std::optional<long> number(const std::string& text) {
  long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// An io_context on two threads, with a path host of its own.
struct Peer {
  Peer() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioc.run(); });
  }
  ~Peer() { stop(); }
  // Closes the host and waits for the event loop's threads to run out of work; whatever the
  // host's handlers use may go after this.
  void stop() {
    if (host) host->close();
    host.reset();
    work.reset();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }
  template <class T>
  T run(Task<T> t) {
    std::promise<T> p;
    auto f = p.get_future();
    asio::co_spawn(
        ioc,
        [](Task<T> t, std::promise<T>& p) -> Task<void> { p.set_value(co_await std::move(t)); }(
                                              std::move(t), p),
        asio::detached);
    return f.get();
  }
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  libp2p::HostPtr host;
};

struct Target {
  libp2p::PeerId peer;
  libp2p::Multiaddr addr;
};
Result<Target> targetOf(const std::string& text) {
  auto ma = libp2p::Multiaddr::parse(text);
  if (!ma) return zv::wrap(std::move(ma).error(), "--addr");
  auto id = ma->peerId();
  if (!id) return zv::makeError(zv::Errc::kInvalid, "--addr must end in /p2p/<listener id>");
  return Target{*id, ma->withoutPeerId()};
}

Result<libp2p::HostPtr> pathHost(Peer& p) {
  auto key = libp2p::PrivateKey::generateEd25519();
  if (!key) return std::move(key).error();
  libp2p::HostOptions o;
  o.identity = *key;
  auto h = libp2p::Host::create(p.ioc.get_executor(), std::move(o));
  if (!h) return std::move(h).error();
  p.host = *h;
  return *h;
}

Task<Result<libp2p::StreamPtr>> connectAndOpen(libp2p::HostPtr h, Target t, std::string proto) {
  const auto deadline = libp2p::Clock::now() + 20s;
  std::vector<libp2p::Multiaddr> addrs(1, t.addr);
  auto c = co_await h->connect(t.peer, addrs, deadline);
  if (!c) co_return std::move(c).error();
  std::vector<std::string> protos(1, std::move(proto));
  libp2p::NewStreamOptions so;
  so.deadline = deadline;
  auto s = co_await h->newStream(t.peer, std::move(protos), so);
  co_return s;
}

int authId(const std::vector<std::string>& in) {
  auto a = parse(in, {});
  if (a.get("key").empty()) return fail("usage: auth-id --key FILE");
  auto key = zv::access::loadOrCreateDialerIdentityAt(a.get("key"));
  if (!key) return fail(key.error().text);
  std::printf("%s\n", libp2p::PeerId::fromPublicKey(key->publicKey()).toBase58().c_str());
  return 0;
}

// One handshake by hand, printing the listener's answer as it came.
int authOnce(const std::vector<std::string>& in, bool v2) {
  auto a = parse(in, {"sign-text", "want-email-code"});
  if (a.get("key").empty() || a.get("addr").empty()) {
    return fail(v2 ? "usage: auth2 --addr MULTIADDR --key FILE [--target ID] [--clock-offset S] "
                     "[--code CODE] [--want-email-code]"
                   : "usage: auth1 --addr MULTIADDR --key FILE [--sign-text]");
  }
  auto key = zv::access::loadOrCreateDialerIdentityAt(a.get("key"));
  if (!key) return fail(key.error().text);
  auto target = targetOf(a.get("addr"));
  if (!target) return fail(target.error().text);
  long offset = 0;
  if (a.has("clock-offset")) {
    auto n = number(a.get("clock-offset"));
    if (!n) return fail("--clock-offset takes whole seconds");
    offset = *n;
  }
  Peer p;
  auto host = pathHost(p);
  if (!host) return fail(host.error().text);
  std::string statementTarget = a.has("target") ? a.get("target") : target->peer.toBase58();
  const bool signText = a.has("sign-text");
  // An invite code handed over by the owner is presented the way the program's dialer does.
  const std::string code = zv::access::presentedInviteKey(a.get("code"));
  // Asks for a code mailed to the listener's owner, as a device signed in to an account does.
  const bool wantEmailCode = a.has("want-email-code");

  auto result = p.run([](libp2p::HostPtr h, Target t, bool v2, libp2p::PrivateKey key,
                         std::string statementTarget, long offset, bool signText, std::string code,
                         bool wantEmailCode) -> Task<Result<std::string>> {
    std::string proto(v2 ? zv::access::kAuthProtocolV2 : zv::access::kAuthProtocolV1);
    auto s = co_await connectAndOpen(h, t, proto);
    if (!s) co_return zv::wrap(std::move(s).error(), "open auth stream");
    auto stream = *s;
    zv::access::AuthExtras extras;
    extras.hostname = "zvtool";
    extras.code = code;
    extras.wantEmailCode = wantEmailCode;
    std::string wire;
    if (v2) {
      const auto at = std::chrono::system_clock::now() + std::chrono::seconds(offset);
      auto st = zv::access::signAuthAssert(key, statementTarget, h->id().toBase58(), at, extras);
      if (!st) co_return std::move(st).error();
      wire = zv::access::encodeAssert(*st);
    } else {
      auto text = co_await zv::authnet::readJsonValue(*stream);
      if (!text) co_return zv::wrap(std::move(text).error(), "read auth challenge");
      auto ch = zv::access::decodeChallenge(*text);
      if (!ch) co_return std::move(ch).error();
      // --sign-text signs the nonce's text instead of its bytes: a proof that must fail.
      std::string nonce = signText ? zv::access::toBase64(ch->nonce) : ch->nonce;
      auto proof = zv::access::signAuthProof(key, nonce, extras);
      if (!proof) co_return std::move(proof).error();
      wire = zv::access::encodeProof(*proof);
    }
    auto w = co_await zv::authnet::writeText(*stream, std::move(wire));
    if (!w) co_return zv::wrap(std::move(w).error(), "send auth proof");
    auto answer = co_await zv::authnet::readJsonValue(*stream);
    stream->close();
    if (!answer) co_return zv::wrap(std::move(answer).error(), "read auth result");
    co_return *answer;
  }(*host, *target, v2, *key, statementTarget, offset, signText, code, wantEmailCode));
  if (!result) return fail(result.error().text);
  std::printf("%s\n", result->c_str());
  auto decoded = zv::access::decodeResult(*result);
  return decoded && decoded->ok ? 0 : 1;
}

int auth2(const std::vector<std::string>& in) { return authOnce(in, true); }
int auth1(const std::vector<std::string>& in) { return authOnce(in, false); }

// Proves itself the way the program's dialer does, then asks over the permit protocol.
int permit(const std::vector<std::string>& in) {
  auto a = parse(in, {});
  const bool list = !a.positional.empty() && a.positional[0] == "list";
  const bool request = a.positional.size() == 2 && a.positional[0] == "request";
  if ((!list && !request) || a.get("key").empty() || a.get("addr").empty()) {
    return fail("usage: permit list|request CAP [--note TEXT] --addr MULTIADDR --key FILE");
  }
  auto key = zv::access::loadOrCreateDialerIdentityAt(a.get("key"));
  if (!key) return fail(key.error().text);
  auto target = targetOf(a.get("addr"));
  if (!target) return fail(target.error().text);
  Peer p;
  auto host = pathHost(p);
  if (!host) return fail(host.error().text);
  zv::authnet::AuthDialer::Options o;
  o.identity = *key;
  o.hostname = "zvtool";
  o.log = [](std::string_view line) {
    std::fprintf(stderr, "%.*s\n", int(line.size()), line.data());
  };
  zv::authnet::AuthDialer dialer(std::move(o));
  zv::access::PermitRequest req{list ? "list" : "request", request ? a.positional[1] : "",
                                a.get("note")};

  auto answer = p.run([](zv::authnet::AuthDialer& d, libp2p::HostPtr h, Target t,
                         zv::access::PermitRequest req) -> Task<Result<std::string>> {
    std::vector<libp2p::Multiaddr> addrs(1, t.addr);
    const auto deadline = libp2p::Clock::now() + 20s;
    auto c = co_await h->connect(t.peer, addrs, deadline);
    if (!c) co_return std::move(c).error();
    auto ctx = zv::Context::root()->child();
    zv::authnet::AuthPath path{"direct", h};
    std::vector<std::string> protos(1, std::string(zv::access::kPermitProtocol));
    auto s = co_await d.openPathStream(ctx, path, t.peer, std::move(protos));
    if (!s) co_return std::move(s).error();
    auto stream = *s;
    std::string wire = zv::access::encodePermitRequest(req);
    auto w = co_await zv::authnet::writeText(*stream, std::move(wire));
    if (!w) co_return std::move(w).error();
    auto text = co_await zv::authnet::readJsonValue(*stream);
    stream->close();
    co_return text;
  }(dialer, *host, *target, req));
  if (!answer) return fail(answer.error().text);
  std::printf("%s\n", answer->c_str());
  auto decoded = zv::access::decodePermitResponse(*answer);
  return decoded && decoded->status == "ok" ? 0 : 1;
}

// A small listener: host, allowlist, handshake, permits and the owner's permit routes.
int authListener(const std::vector<std::string>& in) {
  auto a = parse(in, {"shell-on", "admin-on"});
  if (a.get("state").empty()) {
    return fail(
        "usage: auth-listener --state DIR [--shell-on] [--admin-on] [--owner-wait SECONDS]");
  }
  const std::string dir = a.get("state");
  auto wait = a.has("owner-wait") ? number(a.get("owner-wait")) : std::optional<long>(90);
  if (!wait || *wait <= 0) return fail("--owner-wait takes whole seconds");
  const auto ownerWait = std::chrono::seconds(*wait);

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  Peer p;
  auto key = zv::access::loadOrCreateDialerIdentityAt(dir + "/listener.key");
  if (!key) return fail(key.error().text);
  libp2p::HostOptions ho;
  ho.identity = *key;
  auto h = libp2p::Host::create(p.ioc.get_executor(), std::move(ho));
  if (!h) return fail(h.error().text);
  p.host = *h;
  if (auto st = p.host->listen({*libp2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0")}); !st) {
    return fail(st.error().text);
  }

  zv::access::AuthManager::Options mo;
  mo.path = dir + "/authorized-users.json";
  zv::access::AuthManager manager(std::move(mo));
  const bool shellOn = a.has("shell-on");
  const bool adminOn = a.has("admin-on");
  zv::authnet::ListenerAccess::Deps deps;
  deps.facts = [shellOn, adminOn] {
    zv::access::OfferFacts f;
    f.filesOn = true;
    f.adminPublished = adminOn;
    f.terminalOn = shellOn;
    f.terminalSupported = zv::access::terminalSupportedHere();
    f.featureEnabled = [shellOn](std::string_view cap) { return cap != "shell" || shellOn; };
    return f;
  };
  deps.ownerWait = ownerWait;
  zv::BlockingPool decisions(8);
  deps.decisions = &decisions;
  zv::authnet::ListenerAccess access(manager, std::move(deps));
  zv::p2p::installRows(*p.host, access.streamRows(p.host->id()));
  zv::api::listenerWeb web;
  zv::api::registerPermitAPI(web, access.queues());
  zv::api::registerApprovalAPI(web, access.queues(), zv::systemClock());

  auto api = zv::http::Listener::bind("127.0.0.1:0");
  if (!api) return fail(api.error().text);
  std::printf("peer %s\naddr %s/p2p/%s\napi %s\n", p.host->id().toBase58().c_str(),
              p.host->listenAddrs().front().toString().c_str(), p.host->id().toBase58().c_str(),
              api->addr().c_str());
  std::fflush(stdout);
  auto ctx = zv::Context::root()->child();
  std::thread server([&] { (void)zv::http::serve(ctx, std::move(*api), web.Handler()); });
  int sig = 0;
  sigwait(&stop, &sig);
  ctx->cancel();
  server.join();
  p.stop();  // the handlers end before the access objects and the decision pool they use
  return 0;
}

ZV_TOOL_COMMAND("auth-id", "--key FILE: the user id of a dialer key (made when missing)", authId);
ZV_TOOL_COMMAND("auth2",
                "--addr MA --key FILE [--target ID] [--clock-offset S] [--code CODE] "
                "[--want-email-code]: one "
                "signed-statement handshake (presenting an invite code); prints the answer",
                auth2);
ZV_TOOL_COMMAND("auth1", "--addr MA --key FILE [--sign-text]: one challenge handshake", auth1);
ZV_TOOL_COMMAND("permit",
                "list|request CAP [--note TEXT] --addr MA --key FILE: standing permissions, "
                "after proving the key",
                permit);
ZV_TOOL_COMMAND(
    "auth-listener",
    "--state DIR [--shell-on] [--admin-on] [--owner-wait S]: a listener with the handshake, "
    "permits and the permit routes, until SIGTERM",
    authListener);

}  // namespace
