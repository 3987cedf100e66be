// NAT-PMP (RFC 6886) through libnatpmp, with every request bounded by a deadline.
#define ENABLE_STRNATPMPERR
#include <arpa/inet.h>
#include <natpmp.h>
#include <sys/select.h>

#include <algorithm>

#include "libp2p/nat/port_mapper.h"

namespace libp2p::nat {
namespace {

using zv::Errc;
using zv::makeError;
using Clock = std::chrono::steady_clock;

std::string natpmpErrorText(int r) {
  // A std::string must not be built from a null pointer, so that case falls back to the bare
  // number.
  const char* s = strnatpmperr(r);
  return s ? std::string(s) : "NAT-PMP error " + std::to_string(r);
}

// Owns an initialized natpmp_t and closes it on destruction. A request is sent and its answer read
// through the same n_ with no lock, so calls on one mapper must not overlap.
class NatpmpMapper final : public PortMapper {
 public:
  NatpmpMapper(natpmp_t n, std::chrono::milliseconds timeout, std::string external)
      : n_(n), timeout_(timeout), external_(std::move(external)) {}
  ~NatpmpMapper() override { closenatpmp(&n_); }

  std::string method() const override { return "natpmp"; }

  zv::Result<std::string> externalAddress() override {
    // discoverNatpmp hands over the address it found, so this normally answers without a request.
    if (!external_.empty()) return external_;
    auto r = publicAddress(n_, timeout_);
    if (r) external_ = *r;
    return r;
  }

  zv::Result<Mapping> add(Proto proto, uint16_t internalPort,
                          std::chrono::seconds lifetime) override {
    // The internal port is also the public port asked for. The gateway may grant another, so
    // callers have to read the public port from the returned Mapping.
    auto r =
        portRequest(proto, internalPort, internalPort, static_cast<uint32_t>(lifetime.count()));
    if (!r) return zv::wrap(r.error(), "natpmp: add " + std::to_string(internalPort));
    // A grant of 0 seconds leaves no usable mapping, so it counts as a refusal unless the caller
    // asked for 0.
    if (r->lifetime.count() == 0 && lifetime.count() != 0)
      return makeError(Errc::kDenied, "natpmp: add " + std::to_string(internalPort) +
                                          ": gateway granted no lifetime");
    return r;
  }

  zv::Status remove(const Mapping& m) override {
    // A request with lifetime 0 and public port 0 deletes the mapping.
    auto r = portRequest(m.proto, m.internalPort, 0, 0);
    if (!r) return zv::wrap(r.error(), "natpmp: remove " + std::to_string(m.internalPort));
    return {};
  }

  // Waits for one answer to the request that was just sent, retrying as libnatpmp says,
  // until the deadline.
  static zv::Result<natpmpresp_t> await(natpmp_t& n, Clock::time_point deadline) {
    for (;;) {
      auto now = Clock::now();
      if (now >= deadline) return makeError(Errc::kTimeout, "no answer from the gateway");
      timeval tv{};
      if (getnatpmprequesttimeout(&n, &tv) < 0)
        return makeError(Errc::kFailed, "no request pending");
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
      auto want = std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
      // Waits for the shorter of the time to the deadline and the library's retry delay. With 100
      // ms left and a retry due in 250 ms, it waits 100 ms, and tv becomes 0 s and 100000 us.
      auto wait = std::min<std::chrono::microseconds>(left, want);
      tv.tv_sec = static_cast<time_t>(wait.count() / 1000000);
      tv.tv_usec = static_cast<suseconds_t>(wait.count() % 1000000);
      fd_set fds;
      FD_ZERO(&fds);
      FD_SET(n.s, &fds);
      // Whether data came or the time ran out, the next step is the same: the library call below
      // reads an answer or resends the request when a retry is due.
      select(n.s + 1, &fds, nullptr, nullptr, &tv);
      natpmpresp_t resp{};
      int r = readnatpmpresponseorretry(&n, &resp);
      // The top of the loop checks the deadline again, which is what bounds the library's own
      // retries.
      if (r == NATPMP_TRYAGAIN) continue;
      if (r < 0) return makeError(Errc::kFailed, natpmpErrorText(r));
      return resp;
    }
  }

  // Static and given its natpmp_t, so discoverNatpmp can probe a gateway before any mapper exists.
  static zv::Result<std::string> publicAddress(natpmp_t& n, std::chrono::milliseconds timeout) {
    int r = sendpublicaddressrequest(&n);
    if (r < 0) return makeError(Errc::kIo, "natpmp: " + natpmpErrorText(r));
    auto resp = await(n, Clock::now() + timeout);
    if (!resp) return zv::wrap(resp.error(), "natpmp: external address");
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &resp->pnu.publicaddress.addr, buf, sizeof buf);
    return std::string(buf);
  }

 private:
  // Shared by add and remove, which put their own name in front of its errors. Apart from proto,
  // the Mapping is filled from the gateway's answer, not from the request.
  zv::Result<Mapping> portRequest(Proto proto, uint16_t priv, uint16_t pub, uint32_t lifetime) {
    int r = sendnewportmappingrequest(
        &n_, proto == Proto::kTcp ? NATPMP_PROTOCOL_TCP : NATPMP_PROTOCOL_UDP, priv, pub, lifetime);
    if (r < 0) return makeError(Errc::kIo, natpmpErrorText(r));
    auto resp = await(n_, Clock::now() + timeout_);
    if (!resp) return resp.error();
    return Mapping{proto, resp->pnu.newportmapping.privateport,
                   resp->pnu.newportmapping.mappedpublicport,
                   std::chrono::seconds(resp->pnu.newportmapping.lifetime)};
  }

  natpmp_t n_;
  const std::chrono::milliseconds timeout_;
  std::string external_;
};

}  // namespace

// Looks for a gateway by asking for its public address, and returns a mapper only after one has
// answered. This blocks the caller, with the wait for the answer bounded by timeout.
zv::Result<std::unique_ptr<PortMapper>> discoverNatpmp(std::chrono::milliseconds timeout,
                                                       const std::string& gateway) {
  natpmp_t n{};
  in_addr gw{};
  if (!gateway.empty() && inet_pton(AF_INET, gateway.c_str(), &gw) != 1)
    return makeError(Errc::kInvalid, "natpmp: bad gateway address " + gateway);
  // With 1 the library uses the address in gw; with 0 it looks up the default gateway itself.
  int r = initnatpmp(&n, gateway.empty() ? 0 : 1, gw.s_addr);
  if (r < 0) return makeError(Errc::kNotFound, "natpmp: " + natpmpErrorText(r));
  auto ext = NatpmpMapper::publicAddress(n, timeout);
  if (!ext) {
    // No mapper owns n yet, so it has to be closed here. On success the mapper gets a copy and its
    // destructor does the closing, so n must not be closed on that path.
    closenatpmp(&n);
    return ext.error();
  }
  return std::unique_ptr<PortMapper>(std::make_unique<NatpmpMapper>(n, timeout, *ext));
}

}  // namespace libp2p::nat
