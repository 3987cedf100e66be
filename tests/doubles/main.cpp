// zv-testnet: stand-ins for the services outside the program, run as one process.
//
//   zv-testnet ROLE... --dir DIR [--signal-listen MULTIADDR]... [--web HOST:PORT]
//              [--logs HOST:PORT] [--account HOST:PORT] [--control HOST:PORT]
//              [--relay-count N] [--relay-listen MULTIADDR] [--releases DIR]
//              [--relays ADDR,ADDR] [--version TEXT] [--reservation-ttl SECONDS]
//
// ROLE is signal, relay, web, logs, account or all. The signal announces the --relays
// addresses and those of the relays of its own process. Relays run the circuit relay v2
// hop service and listen on TCP, QUIC v1 and TLS WebSocket; the signal (TCP and QUIC) runs the hop
// service itself when it announces no relays. The switch "refuse_reservations" makes every hop
// refuse; --reservation-ttl shortens the relays' reservations (an hour by default), so that
// holders renew, and measure, more often. Ports default to 0 (any free port). Once every role is
// up, DIR/ready.json names the bound addresses and the signal's peer id; the process then runs
// until SIGINT or SIGTERM. Requests are journalled in DIR/requests.jsonl, mail codes and account
// sign-in codes appended to DIR/mailcodes.jsonl.
#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "core/buildinfo/buildinfo.h"
#include "core/http/server.h"
#include "core/json/record.h"
#include "core/text/gofmt.h"
#include "libp2p/multiaddr/protocols.h"
#include "libp2p/quic/transport.h"
#include "libp2p/relay/hop.h"
#include "libp2p/websocket/websocket_transport.h"
#include "tests/doubles/http_roles.h"
#include "tests/doubles/relay_node.h"
#include "tests/doubles/signal_node.h"

namespace {

using namespace zv;
using zv::doubles::Json;

struct Flags {
  std::set<std::string> roles;
  std::string dir;
  std::vector<std::string> signalListen;
  std::string web = "127.0.0.1:0", logs = "127.0.0.1:0", account = "127.0.0.1:0",
              control = "127.0.0.1:0";
  std::vector<std::string> relays;
  std::string version;
  int relayCount = 1;
  int reservationTtl = 0;                // seconds; 0: the hop service's default
  std::vector<std::string> relayListen;  // empty: TCP and QUIC on one port, and TLS WebSocket
  std::string releases;
};

std::vector<std::string> splitComma(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    auto end = s.find(',', start);
    if (end == std::string::npos) end = s.size();
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

Result<Flags> parseFlags(int argc, char** argv) {
  Flags f;
  static const std::set<std::string> kRoles = {"signal", "relay", "web", "logs", "account", "all"};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> Result<std::string> {
      if (i + 1 >= argc) return makeError(Errc::kInvalid, "flag " + a + " needs a value");
      return std::string(argv[++i]);
    };
    if (kRoles.contains(a)) {
      f.roles.insert(a);
      continue;
    }
    const std::map<std::string, std::function<void(const std::string&)>> setters = {
        {"--dir", [&](const std::string& v) { f.dir = v; }},
        {"--signal-listen", [&](const std::string& v) { f.signalListen.push_back(v); }},
        {"--web", [&](const std::string& v) { f.web = v; }},
        {"--logs", [&](const std::string& v) { f.logs = v; }},
        {"--account", [&](const std::string& v) { f.account = v; }},
        {"--control", [&](const std::string& v) { f.control = v; }},
        {"--relays", [&](const std::string& v) { f.relays = splitComma(v); }},
        {"--version", [&](const std::string& v) { f.version = v; }},
        {"--relay-count", [&](const std::string& v) { f.relayCount = std::atoi(v.c_str()); }},
        {"--relay-listen", [&](const std::string& v) { f.relayListen = splitComma(v); }},
        {"--releases", [&](const std::string& v) { f.releases = v; }},
        {"--reservation-ttl",
         [&](const std::string& v) { f.reservationTtl = std::max(0, std::atoi(v.c_str())); }},
    };
    auto setter = setters.find(a);
    if (setter == setters.end()) return makeError(Errc::kInvalid, "unknown argument " + a);
    auto v = value();
    if (!v) return v.error();
    setter->second(*v);
  }
  if (f.roles.empty())
    return makeError(Errc::kInvalid,
                     "name at least one role: signal, relay, web, logs, account or all");
  if (f.dir.empty()) return makeError(Errc::kInvalid, "--dir is required");
  if (f.roles.contains("all")) f.roles = {"signal", "relay", "web", "logs", "account"};
  if (f.version.empty()) f.version = buildinfo::Version();
  return f;
}

// A host with a fresh identity listening on `listen`, or, when that is empty, on TCP and
// QUIC v1 at one loopback port plus the `extra` addresses.
Result<libp2p::HostPtr> startHost(boost::asio::io_context& ioc,
                                  const std::vector<std::string>& listen,
                                  const std::vector<std::string>& extra = {}) {
  auto key = libp2p::PrivateKey::generateEd25519();
  if (!key) return key.error();
  auto created = libp2p::Host::create(ioc.get_executor(), {.identity = std::move(*key)});
  if (!created) return created.error();
  auto host = std::move(*created);
  // Relay clients reach us over TLS WebSocket too; the certificate is a fresh self-signed one.
  host->addTransport(libp2p::makeWebSocketTransport(host->transportContext()));
  std::vector<std::string> rest = extra;
  if (listen.empty()) {
    if (auto port = libp2p::quic::listenTcpAndQuic(*host, "127.0.0.1"); !port) {
      return wrap(port.error(), "listen on TCP and QUIC");
    }
  } else {
    host->addTransport(libp2p::quic::makeQuicTransport(host->transportContext()));
    rest = listen;
  }
  std::vector<libp2p::Multiaddr> addrs;
  for (const auto& a : rest) {
    auto m = libp2p::Multiaddr::parse(a);
    if (!m) return wrap(m.error(), a);
    addrs.push_back(std::move(*m));
  }
  if (!addrs.empty()) {
    if (auto st = host->listen(addrs); !st) return wrap(st.error(), "listen");
  }
  return host;
}

// The bound addresses of a host, each ending in /p2p/ and its id.
std::vector<std::string> fullAddrs(const libp2p::Host& host) {
  std::vector<std::string> out;
  for (const auto& a : host.listenAddrs())
    out.push_back(a.toString() + "/p2p/" + host.id().toBase58());
  return out;
}

int run(const Flags& flags) {
  std::filesystem::create_directories(flags.dir);
  doubles::Switches switches;
  doubles::Journal journal(flags.dir + "/requests.jsonl");

  std::unique_ptr<doubles::AccountService> account;
  if (flags.roles.contains("account")) {
    auto a = doubles::AccountService::create({.codesPath = flags.dir + "/mailcodes.jsonl"});
    if (!a) return std::fprintf(stderr, "zv-testnet: %s\n", a.error().text.c_str()), 1;
    account = std::move(*a);
  }
  boost::asio::io_context ioc;
  auto work = boost::asio::make_work_guard(ioc);
  Json ready = Json::object();
  std::vector<libp2p::HostPtr> relayHosts;
  std::vector<std::shared_ptr<libp2p::relay::HopService>> hops;
  std::vector<std::string> announced = flags.relays;
  if (flags.roles.contains("relay")) {
    Json relayAddrs = Json::array();
    for (int i = 0; i < flags.relayCount; ++i) {
      auto h = startHost(ioc, flags.relayListen, {"/ip4/127.0.0.1/tcp/0/tls/ws"});
      if (!h) return std::fprintf(stderr, "zv-testnet: relay: %s\n", h.error().text.c_str()), 1;
      doubles::serveRelayProtocols(*h, {.releasesDir = flags.releases}, switches, journal);
      // The relays carry the programs' speed tests, so their circuits move far more than the
      // stack's default allowance; the time limit stays.
      libp2p::relay::HopOptions hop;
      hop.limit = libp2p::relay::Limit{std::chrono::minutes(2), std::uint64_t{1} << 30};
      if (flags.reservationTtl > 0) hop.reservationTtl = std::chrono::seconds(flags.reservationTtl);
      hops.push_back(libp2p::relay::HopService::start(*h, hop));
      for (const auto& a : fullAddrs(**h)) {
        announced.push_back(a);
        relayAddrs.push_back(a);
      }
      relayHosts.push_back(std::move(*h));
    }
    ready["relays"] = std::move(relayAddrs);
  }
  doubles::RegistryOptions ropts{.signalVersion = flags.version,
                                 .relays = announced,
                                 .mailCodePath = flags.dir + "/mailcodes.jsonl"};
  if (account)
    ropts.verifyAssert = [&](const wire::AccountAssert& a) { return account->verifyAssert(a); };
  doubles::Registry registry(std::move(ropts));

  libp2p::HostPtr host;
  if (flags.roles.contains("signal")) {
    auto h = startHost(ioc, flags.signalListen);
    if (!h) return std::fprintf(stderr, "zv-testnet: signal: %s\n", h.error().text.c_str()), 1;
    host = std::move(*h);
    doubles::serveRegistry(host, registry, switches, journal);
    // A signal that names no relays is the relay of last resort itself.
    if (announced.empty()) hops.push_back(libp2p::relay::HopService::start(host));
    ready["peer"] = host->id().toBase58();
    ready["signal_addrs"] = fullAddrs(*host);
  }
  switches.setOnChange([&hops, &relayHosts](const Json& sw) {
    bool refuse = sw.value("refuse_reservations", false);
    for (const auto& hop : hops) hop->setRefuseReservations(refuse);
    // "relay_delay_ms": {"<relay peer id>": ms} makes that relay answer late, as a far one.
    const Json none = Json::object();
    const auto delays = sw.value("relay_delay_ms", none);
    for (std::size_t i = 0; i < relayHosts.size() && i < hops.size(); ++i) {
      const auto ms = delays.is_object() ? delays.value(relayHosts[i]->id().toBase58(), 0) : 0;
      hops[i]->setAnswerDelay(std::chrono::milliseconds(std::max(0, ms)));
    }
  });
  std::vector<std::thread> ioThreads;
  for (int i = 0; i < 2; ++i) ioThreads.emplace_back([&] { ioc.run(); });

  doubles::Env env{
      switches, journal, flags.roles.contains("signal") ? &registry : nullptr, account.get(), {}};
  if (host) {
    env.info = [&, version = flags.version]() {
      wire::SignalWebInfo info;
      info.peer = host->id().toBase58();
      for (const auto& a : host->listenAddrs()) {
        if (auto port = a.valueFor(libp2p::multiaddr::kTcp); port && info.port == 0)
          info.port = std::stoll(*port);
        info.addrs.push_back(a.toString() + "/p2p/" + info.peer);
      }
      info.time = text::formatRFC3339(std::chrono::system_clock::now(), true);
      Json sw = switches.snapshot();
      info.relays = announced;
      if (auto r = sw.find("relays"); r != sw.end() && r->is_array()) {
        info.relays.clear();
        for (const auto& v : *r) {
          if (v.is_string()) info.relays.push_back(v.get<std::string>());
        }
      }
      info.version = version;
      return info;
    };
  }

  auto ctx = Context::root();
  std::vector<std::thread> httpThreads;
  auto startHttp = [&](const char* role, const std::string& hostport, http::Handler h) -> bool {
    auto l = http::Listener::bind(hostport);
    if (!l) {
      std::fprintf(stderr, "zv-testnet: %s on %s: %s\n", role, hostport.c_str(),
                   l.error().text.c_str());
      return false;
    }
    ready[role] = l->addr();
    httpThreads.emplace_back(
        [ctx, l = std::make_shared<http::Listener>(std::move(*l)), h = std::move(h)]() mutable {
          (void)http::serve(ctx, std::move(*l), std::move(h));
        });
    return true;
  };
  bool ok = startHttp("control", flags.control, doubles::controlHandler(env));
  if (ok && flags.roles.contains("web")) ok = startHttp("web", flags.web, doubles::webHandler(env));
  if (ok && flags.roles.contains("logs"))
    ok = startHttp("logs", flags.logs, doubles::logsHandler(env));
  if (ok && flags.roles.contains("account"))
    ok = startHttp("account", flags.account, doubles::accountHandler(env));

  if (ok) {
    std::string tmp = flags.dir + "/ready.json.tmp";
    std::ofstream(tmp) << json::MarshalLine(ready);
    std::filesystem::rename(tmp, flags.dir + "/ready.json");
    std::printf("%s", json::MarshalLine(ready).c_str());
    std::fflush(stdout);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int sig = 0;
    sigwait(&set, &sig);
  }
  ctx->cancel("shutting down");
  for (auto& t : httpThreads) t.join();
  for (auto& hop : hops) hop->stop();
  if (host) host->close();
  for (auto& h : relayHosts) h->close();
  work.reset();
  ioc.stop();
  for (auto& t : ioThreads) t.join();
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Block the stop signals before any thread starts, so that sigwait receives them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto flags = parseFlags(argc, argv);
  if (!flags) {
    std::fprintf(stderr, "zv-testnet: %s\n", flags.error().text.c_str());
    return 2;
  }
  return run(*flags);
}
