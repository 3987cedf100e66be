// Finding the signal server: from the -signal text (one or more multiaddresses of one peer,
// separated by commas) or from the registry web service's "/api/info" answer, which also
// names the relays the signal announces. Also keeps (SignalFacts) which web service answered
// last and which build the signal reported, for status and log lines.
//
// Every function may be called from any thread; the signal facts are guarded by one lock.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/presence/peer_addrs.h"
#include "core/base/context.h"
#include "core/base/logger.h"
#include "core/base/result.h"
#include "core/http/client.h"

namespace zv::presence {

inline constexpr std::chrono::seconds kDiscoveryRetry{10};
inline constexpr std::chrono::seconds kWebInfoTimeout{10};
inline constexpr std::string_view kVersionUnknown =
    "version unknown (an older signal does not report one)";

// Parses the -signal text. Errors: "invalid -signal multiaddr %q: ..." and "-signal names two
// different peers (...)".
Result<PeerAddrs> ParseSignal(std::string_view text);

// A GET of one URL; the default one uses the program's HTTP client with a 10 s limit.
using WebGet = std::function<Result<http::ClientResponse>(const std::string& url)>;
WebGet defaultWebGet();

struct WebDiscovery {
  PeerAddrs signal;
  std::vector<std::string> relays;  // as announced, not parsed
  std::string version;              // the signal's build; may be empty
};

// Reads an "/api/info" answer body fetched from `webURL`: the candidates are QUIC then TCP on
// the answer's port at the URL's host, then the answer's own addresses; unparsable ones are
// skipped. Does not touch the signal facts.
Result<WebDiscovery> parseWebInfo(std::string_view webURL, std::string_view body);

class SignalFacts;

// One web discovery: GET <webURL without trailing slashes>/api/info, parse it, and record the
// URL and the build in `facts` (may be null) on success.
Result<WebDiscovery> fetchFromWeb(std::string_view webURL, const WebGet& get,
                                  SignalFacts* facts = nullptr);

// Whether -signal or -web names an endpoint. With both empty there is nothing to discover:
// ResolveOnceWithRelays fails with kNoSignalConfigured at once, and the loops that retry
// discovery say so once and then stay quiet instead of failing every 10 s.
bool signalConfigured(std::string_view signalText, std::string_view webURL);
inline constexpr std::string_view kNoSignalConfigured =
    "no signal configured (-signal and -web are both empty)";

struct Resolved {
  PeerAddrs signal;
  std::vector<std::string> relays;
};
// One attempt: the -signal text when given (no relays), else the web service; with neither,
// the error kNoSignalConfigured.
Result<Resolved> ResolveOnceWithRelays(std::string_view signalText, std::string_view webURL,
                                       const WebGet& get, SignalFacts* facts = nullptr);

// Tries until it succeeds (every 10 s, logging each failure through `facts`) or ctx ends
// (nullopt). With no endpoint configured it logs that once and waits for the end of ctx
// without trying.
std::optional<PeerAddrs> Resolve(const ContextPtr& ctx, std::string_view signalText,
                                 std::string_view webURL, const WebGet& get, SignalFacts& facts);

// Each address followed by "/p2p/<id>", joined by blanks.
std::string AddrNote(const PeerAddrs& info);
// The time left until `at` in whole seconds as "1h2m3s", "45s", "2m0s", "0s"; "" for the zero
// time.
std::string RetryCountdownLabel(std::chrono::system_clock::time_point at,
                                std::chrono::system_clock::time_point now);

// What discovery and registrations learnt of the signal: the web service that answered and
// the signal's build, with the log hook its lines go to. One per signal presence. Any thread.
class SignalFacts {
 public:
  explicit SignalFacts(LogHook log = {}) : log_(std::move(log)) {}
  void noteSignal(std::string webURL, std::string version);
  // Logs "signal is running ..." or "signal changed build: ... -> ..." when it changes.
  void noteVersion(std::string_view version);
  std::string version() const;
  std::string webURL() const;
  void log(std::string_view line) const;

 private:
  const LogHook log_;
  mutable std::mutex mu_;
  std::string webURL_;   // guarded by mu_
  std::string version_;  // guarded by mu_
};

}  // namespace zv::presence
