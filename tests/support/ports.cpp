#include "tests/support/ports.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>

namespace zv::test {
namespace {

// True when `port` can be bound on 0.0.0.0 with this socket type, without address reuse, so a
// listener on any single address (loopback included) makes it false.
bool bindable(int type, int port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The first port of the kernel's ephemeral range.
int ephemeralLow() {
  std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 32768;
  f >> low;
  return low;
}

}  // namespace

int freePort() {
  constexpr int kLow = 10000;
  const int high = ephemeralLow();  // exclusive
  if (high - kLow < 1000) {
    // A machine whose ephemeral range starts low: take what the kernel gives.
    for (;;) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      socklen_t len = sizeof a;
      const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&a), len) == 0 &&
                      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
      if (fd >= 0) ::close(fd);
      if (!ok) continue;
      const int port = ntohs(a.sin_port);
      if (bindable(SOCK_DGRAM, port)) return port;
    }
  }
  static thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> pick(kLow, high - 1);
  for (;;) {
    const int port = pick(rng);
    if (bindable(SOCK_STREAM, port) && bindable(SOCK_DGRAM, port)) return port;
  }
}

std::string freeLoopbackAddr() { return "127.0.0.1:" + std::to_string(freePort()); }

unsigned short portOf(const std::string& addr) {
  return static_cast<unsigned short>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

}  // namespace zv::test
