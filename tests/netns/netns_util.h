// Small helpers of the network-namespace tests: running a shell command, a set of namespaces
// that is removed again with its owner, and an I/O thread that lives inside one namespace.
// Namespace names carry the test process's pid, so parallel runs never share one.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/result.h"
#include "libp2p/host/host.h"

namespace zv::netns {

inline bool sh(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// Namespaces named "zv<pid><tag>-<role>", deleted when this object goes away.
class Namespaces {
 public:
  explicit Namespaces(std::string tag)
      : prefix_("zv" + std::to_string(getpid() % 100000) + tag + "-") {}
  ~Namespaces() {
    for (const auto& n : names_) sh("ip netns del " + n);
  }
  Namespaces(const Namespaces&) = delete;
  Namespaces& operator=(const Namespaces&) = delete;

  std::string name(const std::string& role) const { return prefix_ + role; }
  Status add(const std::string& role) {
    if (!sh("ip netns add " + name(role))) return makeError("ip netns add " + name(role));
    names_.push_back(name(role));
    sh("ip -n " + name(role) + " link set lo up");
    return {};
  }
  // A veth pair between two namespaces, each end with its address ("10.0.0.1/24") and up.
  Status link(const std::string& a, const std::string& ifA, const std::string& addrA,
              const std::string& b, const std::string& ifB, const std::string& addrB) {
    const bool ok = sh("ip link add " + ifA + " netns " + name(a) + " type veth peer name " + ifB +
                       " netns " + name(b)) &&
                    sh("ip -n " + name(a) + " addr add " + addrA + " dev " + ifA) &&
                    sh("ip -n " + name(b) + " addr add " + addrB + " dev " + ifB) &&
                    sh("ip -n " + name(a) + " link set " + ifA + " up") &&
                    sh("ip -n " + name(b) + " link set " + ifB + " up");
    if (!ok) return makeError("link " + a + " - " + b);
    return {};
  }
  // Loads an nftables ruleset (its text, with real line ends) into the namespace.
  Status nft(const std::string& role, const std::string& rules) {
    char path[] = "/tmp/zv-nft-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return errnoError(errno, "mkstemp");
    const bool written = write(fd, rules.data(), rules.size()) == ssize_t(rules.size());
    close(fd);
    const bool ok = written && sh("ip netns exec " + name(role) + " nft -f " + path);
    unlink(path);
    if (!ok) return makeError("nftables in " + name(role));
    return {};
  }

 private:
  std::string prefix_;
  std::vector<std::string> names_;
};

// The namespaces and links of one simulated internet: a "core" router joining a public
// relay machine (203.0.113.10) and two NAT routers (198.51.100.10 and 192.0.2.10), each with
// one machine behind it (h1 at 10.1.0.2, h2 at 10.2.0.2). The NATs are port-restricted cone
// NATs (masquerade keeps the source port where it can), or symmetric ones (a random port for
// every new mapping) when `symmetric` is set.
class Network {
 public:
  explicit Network(std::string tag) : names_(std::move(tag)) {}

  std::string ns(const std::string& role) const { return names_.name(role); }

  // extraNat1Wan: a second address on the core - nat1 link, outside the documentation
  // ranges (for miniupnpd, which refuses to serve a reserved external address).
  Status build(std::string extraNat1Wan = {}, bool symmetric = false) {
    for (auto role : {"core", "relay", "nat1", "nat2", "h1", "h2"}) {
      if (auto added = names_.add(role); !added) return added;
    }
    struct Link {
      const char *a, *ifa, *addrA, *b, *ifb, *addrB;
    };
    const Link links[] = {
        {"core", "c-relay", "203.0.113.1/24", "relay", "wan", "203.0.113.10/24"},
        {"core", "c-nat1", "198.51.100.1/24", "nat1", "wan", "198.51.100.10/24"},
        {"core", "c-nat2", "192.0.2.1/24", "nat2", "wan", "192.0.2.10/24"},
        {"nat1", "lan", "10.1.0.1/24", "h1", "eth0", "10.1.0.2/24"},
        {"nat2", "lan", "10.2.0.1/24", "h2", "eth0", "10.2.0.2/24"},
    };
    for (const auto& l : links) {
      if (auto linked = names_.link(l.a, l.ifa, l.addrA, l.b, l.ifb, l.addrB); !linked)
        return linked;
    }
    if (!extraNat1Wan.empty()) {
      auto core = extraNat1Wan.substr(0, extraNat1Wan.rfind('.')) + ".1/24";
      if (!sh("ip -n " + ns("core") + " addr add " + core + " dev c-nat1") ||
          !sh("ip -n " + ns("nat1") + " addr add " + extraNat1Wan + "/24 dev wan"))
        return makeError("extra address on the nat1 link");
    }
    const std::pair<const char*, const char*> routes[] = {{"relay", "203.0.113.1"},
                                                          {"nat1", "198.51.100.1"},
                                                          {"nat2", "192.0.2.1"},
                                                          {"h1", "10.1.0.1"},
                                                          {"h2", "10.2.0.1"}};
    for (const auto& r : routes)
      if (!sh("ip -n " + ns(r.first) + " route add default via " + r.second))
        return makeError("route in " + ns(r.first));
    for (auto role : {"core", "nat1", "nat2"})
      if (!sh("ip netns exec " + ns(role) + " sysctl -qw net.ipv4.ip_forward=1"))
        return makeError("ip_forward in " + ns(role));
    for (auto role : {"nat1", "nat2"}) {
      const std::string rules =
          "table ip nat {\n chain post {\n  type nat hook postrouting priority 100; policy "
          "accept;\n"
          "  oifname \"wan\" masquerade" +
          std::string(symmetric ? " random" : "") +
          "\n }\n}\n"
          // Like home routers, drop unsolicited inbound connections and datagrams instead
          // of refusing them: a refusal would end the peer's punch dial that arrives first.
          // A dropped packet also leaves no conntrack entry behind, which would otherwise
          // clash with our own mapping toward that peer and move it to another port.
          "table ip filter {\n chain in {\n  type filter hook input priority 0; policy accept;\n"
          "  iifname \"wan\" tcp flags & (syn | ack) == syn drop\n"
          "  iifname \"wan\" meta l4proto udp drop\n }\n}\n";
      if (auto loaded = names_.nft(role, rules); !loaded) return loaded;
    }
    // Some latency on the "internet" links, so that the two punch dials have a window to
    // cross in (skipped where netem is missing).
    latency_ = true;
    for (auto dev : {"c-relay", "c-nat1", "c-nat2"})
      latency_ = sh("ip netns exec " + ns("core") + " tc qdisc add dev " + dev +
                    " root netem delay 10ms") &&
                 latency_;
    return {};
  }
  bool latency() const { return latency_; }

 private:
  Namespaces names_;
  bool latency_ = false;
};

// An io_context whose one thread has entered a namespace: sockets made by work on it live in
// that namespace.
class NsThread {
 public:
  explicit NsThread(const std::string& ns) {
    std::promise<bool> entered;
    thread_ = std::thread([this, ns, &entered] {
      const int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      const bool ok = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) close(fd);
      entered.set_value(ok);
      if (ok) ioc_.run();
    });
    entered_ = entered.get_future().get();
  }
  ~NsThread() { stop(); }
  NsThread(const NsThread&) = delete;
  NsThread& operator=(const NsThread&) = delete;

  bool entered() const { return entered_; }
  boost::asio::any_io_executor executor() { return ioc_.get_executor(); }

  // Runs f on the thread and waits for its result.
  template <class F>
  auto onThread(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto fut = task.get_future();
    boost::asio::post(ioc_, [&task] { task(); });
    return fut.get();
  }

  // Starts a task on the thread; the future gives its result.
  template <class T>
  std::future<T> spawn(libp2p::Task<T> t) {
    auto p = std::make_shared<std::promise<T>>();
    auto fut = p->get_future();
    boost::asio::co_spawn(
        ioc_,
        [](libp2p::Task<T> t, std::shared_ptr<std::promise<T>> p) -> libp2p::Task<void> {
          p->set_value(co_await std::move(t));
        }(std::move(t), p),
        boost::asio::detached);
    return fut;
  }

  void stop() {
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(ioc_);
  std::thread thread_;
  bool entered_ = false;
};

}  // namespace zv::netns
