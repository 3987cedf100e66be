// UPnP IGD through miniupnpc.
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <condition_variable>
#include <cstring>
#include <optional>
#include <string>

#include "libp2p/nat/port_mapper.h"

namespace libp2p::nat {
namespace {

using zv::Errc;
using zv::makeError;

// A null text falls back to the number, since a std::string cannot be built from a null pointer.
std::string upnpErrorText(int code) {
  const char* s = strupnperror(code);
  return s ? std::string(s) : "UPnP error " + std::to_string(code);
}

// Sole owner of the strings that urls_ points to. The constructor copies only the pointers, so
// whoever passes urls in must not free them afterwards.
class UpnpMapper final : public PortMapper {
 public:
  UpnpMapper(UPNPUrls urls, IGDdatas data, std::string lanAddr, std::string description)
      : urls_(urls),
        data_(data),
        lanAddr_(std::move(lanAddr)),
        description_(std::move(description)) {}
  ~UpnpMapper() override { FreeUPNPUrls(&urls_); }

  std::string method() const override { return "upnp"; }

  zv::Result<std::string> externalAddress() override {
    // Zeroed so that a call which succeeds without writing an address is caught by the ip[0] check
    // below.
    char ip[64] = {};
    int r = UPNP_GetExternalIPAddress(urls_.controlURL, data_.first.servicetype, ip);
    if (r != UPNPCOMMAND_SUCCESS)
      return makeError(Errc::kFailed, "upnp: external address: " + upnpErrorText(r));
    if (ip[0] == 0) return makeError(Errc::kNotFound, "upnp: gateway has no external address");
    return std::string(ip);
  }

  zv::Result<Mapping> add(Proto proto, uint16_t internalPort,
                          std::chrono::seconds lifetime) override {
    const std::string port = std::to_string(internalPort);
    const std::string lease = std::to_string(lifetime.count());
    int r = UPNP_AddPortMapping(urls_.controlURL, data_.first.servicetype, port.c_str(),
                                port.c_str(), lanAddr_.c_str(), description_.c_str(),
                                protoName(proto), nullptr, lease.c_str());
    std::chrono::seconds granted = lifetime;
    // The gateway refuses timed leases, so ask again with "0". A request for 3600 s then returns a
    // lifetime of 0, which makes MappingKeeper renew at refreshPermanent. Other errors are not
    // retried.
    if (r == 725 /* OnlyPermanentLeasesSupported */) {
      r = UPNP_AddPortMapping(urls_.controlURL, data_.first.servicetype, port.c_str(), port.c_str(),
                              lanAddr_.c_str(), description_.c_str(), protoName(proto), nullptr,
                              "0");
      granted = std::chrono::seconds(0);
    }
    if (r != UPNPCOMMAND_SUCCESS)
      return makeError(Errc::kFailed, "upnp: add " + std::string(protoName(proto)) + " " + port +
                                          ": " + upnpErrorText(r));
    return Mapping{proto, internalPort, internalPort, granted};
  }

  zv::Status remove(const Mapping& m) override {
    // The gateway identifies a mapping by external port and protocol, not by the internal port.
    const std::string port = std::to_string(m.externalPort);
    int r = UPNP_DeletePortMapping(urls_.controlURL, data_.first.servicetype, port.c_str(),
                                   protoName(m.proto), nullptr);
    if (r != UPNPCOMMAND_SUCCESS)
      return makeError(Errc::kFailed, "upnp: remove " + port + ": " + upnpErrorText(r));
    return {};
  }

 private:
  UPNPUrls urls_;
  IGDdatas data_;
  const std::string lanAddr_;
  const std::string description_;
};

// What the discovery thread hands back; shared so the thread may outlive a caller that
// stopped waiting.
struct Outcome {
  // Guards all the fields below.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // Read by the thread when it finishes: true by then means the caller has left and nobody will
  // collect urls.
  bool taken = false;  // the caller owns urls; otherwise the thread frees them
  std::optional<zv::Error> error;
  UPNPUrls urls{};
  IGDdatas data{};
  std::string lanAddr;
};

}  // namespace

// Runs the blocking miniupnpc calls on a detached thread and waits for its Outcome. Whichever side
// takes the lock first, the caller giving up or the thread finishing, decides who frees the URLs.
zv::Result<std::unique_ptr<PortMapper>> discoverUpnp(std::chrono::milliseconds timeout,
                                                     std::string description) {
  auto out = std::make_shared<Outcome>();
  // SSDP waits for answers for `delay`; the HTTP requests that follow have their own socket
  // time-outs inside miniupnpc. The caller waits no longer than `timeout` in all.
  int delay = static_cast<int>(std::max<int64_t>(200, timeout.count() * 2 / 3));
  std::thread([out, delay] {
    int err = 0;
    UPNPDev* devs = upnpDiscover(delay, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &err);
    UPNPUrls urls{};
    IGDdatas data{};
    char lan[64] = {};
    std::optional<zv::Error> error;
    if (!devs) {
      error = makeError(Errc::kNotFound, "upnp: no gateway answered");
    } else {
      int r = UPNP_GetValidIGD(devs, &urls, &data, lan, sizeof lan);
      // The device list is no longer needed, as urls and data hold their own copies.
      freeUPNPDevlist(devs);
      if (r != 1) {
        // Results other than 0 may have filled urls, so its strings are released here; only a
        // result of 1 keeps them.
        if (r != 0) FreeUPNPUrls(&urls);
        error = makeError(Errc::kNotFound, r == 0 ? "upnp: no internet gateway device found"
                                                  : "upnp: gateway found but not connected");
      }
    }
    // Held to the end of the thread, so the caller cannot give up between the check of taken and
    // the handover.
    std::lock_guard lk(out->mu);
    out->done = true;
    out->error = std::move(error);
    if (!out->error) {
      if (out->taken) {  // the caller gave up waiting
        FreeUPNPUrls(&urls);
      } else {
        // Copies pointers only: ownership moves to the Outcome, so the local urls is not freed.
        out->urls = urls;
        out->data = data;
        out->lanAddr = lan;
      }
    }
    out->cv.notify_all();
  }).detach();

  std::unique_lock lk(out->mu);
  // The predicate covers spurious wakeups and a thread that finished before the wait began. On
  // timeout the lock is held again, so taken is set before the thread can look at it.
  if (!out->cv.wait_for(lk, timeout, [&] { return out->done; })) {
    out->taken = true;  // tells the thread to clean up after itself
    return makeError(Errc::kTimeout, "upnp: discovery timed out");
  }
  if (out->error) return *out->error;
  out->taken = true;
  // The mapper becomes the owner; Outcome has no destructor that frees urls.
  return std::unique_ptr<PortMapper>(
      std::make_unique<UpnpMapper>(out->urls, out->data, out->lanAddr, std::move(description)));
}

}  // namespace libp2p::nat
