/*
 * Finds the peer id and addresses of the signal, either from configured address text or from a web
 * service's "/api/info" answer. `Resolve` repeats `ResolveOnceWithRelays` until it succeeds or its
 * context ends; that function picks `ParseSignal` or `fetchFromWeb`, and the latter passes the
 * body to `parseWebInfo`. `SignalFacts` carries the web URL and version between threads under its
 * mutex and forwards log lines. The remaining functions format addresses and retry times for
 * display.
 */
#include "client/presence/signal_discovery.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <charconv>

#include "core/json/gojson.h"
#include "core/json/record.h"
#include "core/text/gofmt.h"
#include "core/text/space.h"
#include "core/wire/signal_records.h"

namespace zv::presence {

namespace {

struct WebURLParts {
  std::string host;  // without brackets or port
};

// The parts of an http(s) URL that discovery needs; nullopt when it has no host.
std::optional<WebURLParts> splitWebURL(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
  std::string_view rest = url.substr(scheme + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Drops user information before the host is cut out: "u@host:8080" becomes "host:8080" and then
  // "host".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host;
  // Brackets are handled before the port, because an IPv6 host contains colons itself and would be
  // cut at its first one.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) return std::nullopt;
  return WebURLParts{std::string(host)};
}

bool isIPv4(std::string_view h) {
  int parts = 0;
  while (true) {
    const auto dot = h.find('.');
    const auto part = h.substr(0, dot);
    unsigned v = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (part.empty() || part.size() > 3 || ec != std::errc() || p != part.data() + part.size() ||
        v > 255) {
      return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    h.remove_prefix(dot + 1);
  }
  return parts == 4;
}

// Gives "404 Not Found" for 404, and the bare number for a status that Beast has no reason text
// for.
std::string statusLine(int status) {
  const auto reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  return reason.empty() || reason == "<unknown-status>"
             ? std::to_string(status)
             : fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

}  // namespace

// Reads a comma-separated list in which blank pieces are skipped, so a trailing comma does no
// harm. One bad piece fails the whole list. Addresses keep their written order and duplicates
// stay.
Result<PeerAddrs> ParseSignal(std::string_view text) {
  PeerAddrs out;
  std::string_view rest = text;
  for (;;) {
    const auto comma = rest.find(',');
    const std::string piece(text::trimAsciiSpace(rest.substr(0, comma)));
    if (!piece.empty()) {
      auto info = peerAddrsFromText(piece);
      if (!info) {
        return makeError(Errc::kInvalid, fmt::format("invalid -signal multiaddr {}: {}",
                                                     text::goQuote(piece), info.error().text));
      }
      // `out.id` is empty until the first address is read, so that one sets the peer which later
      // pieces must match.
      if (!out.id.empty() && out.id != info->id) {
        return makeError(Errc::kInvalid,
                         fmt::format("-signal names two different peers ({} and {}); several "
                                     "addresses are allowed, but they must all be the same signal",
                                     out.id.toBase58(), info->id.toBase58()));
      }
      out.id = info->id;
      for (auto& a : info->addrs) out.addrs.push_back(std::move(a));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Only text without a single non-blank piece, such as "" or " , ", gets here with no id.
  if (out.id.empty()) {
    return makeError(Errc::kInvalid, fmt::format("invalid -signal multiaddr {}: no address in it",
                                                 text::goQuote(text)));
  }
  return out;
}

WebGet defaultWebGet() {
  return [](const std::string& url) {
    http::ClientRequest req;
    req.url = url;
    req.timeout = kWebInfoTimeout;
    return http::fetch(req);
  };
}

// Works on text alone, without network access. The peer id must parse or the whole answer is
// refused, while a single unusable address is merely dropped.
Result<WebDiscovery> parseWebInfo(std::string_view webURL, std::string_view body) {
  auto parts = splitWebURL(webURL);
  if (!parts)
    return makeError(Errc::kInvalid, fmt::format("invalid web url {}", text::goQuote(webURL)));
  auto doc = json::Parse(body);
  if (!doc) return wrap(doc.error(), "bad json");
  wire::SignalWebInfo info;
  if (auto st = fromJson(*doc, info); !st) return wrap(st.error(), "bad json");
  auto id = libp2p::PeerId::parse(info.peer);
  if (!id) {
    return makeError(Errc::kInvalid,
                     fmt::format("bad peer id {}: {}", text::goQuote(info.peer), id.error().text));
  }
  const std::string& h = parts->host;
  // The URL's host becomes the address prefix: four decimal parts give "/ip4/", a colon means
  // "/ip6/", and anything else is taken as a name under "/dns/".
  const std::string prefix = isIPv4(h)                          ? "/ip4/" + h
                             : h.find(':') != std::string::npos ? "/ip6/" + h
                                                                : "/dns/" + h;
  // Addresses built from the URL's host and the announced port come before the announced list, and
  // that order is kept in the result. With host "h" and port 4001 they are
  // "/dns/h/udp/4001/quic-v1" and "/dns/h/tcp/4001".
  std::vector<std::string> candidates = {
      fmt::format("{}/udp/{}/quic-v1", prefix, info.port),
      fmt::format("{}/tcp/{}", prefix, info.port),
  };
  candidates.insert(candidates.end(), info.addrs.begin(), info.addrs.end());
  WebDiscovery out;
  out.signal.id = *id;
  for (const auto& c : candidates) {
    auto ma = libp2p::Multiaddr::parse(c);
    if (!ma) continue;
    // An address may carry the signal's own "/p2p/" id; it is kept without it, so that
    // addresses built on it (circuit addresses, address notes) name the peer once. One
    // that names another peer is not the signal's.
    if (auto named = ma->peerId()) {
      if (*named != *id) continue;
      *ma = ma->withoutPeerId();
      // An address that consisted of the peer id alone has nothing left to dial.
      if (ma->empty()) continue;
    }
    // Compared after the id is removed, so the same address given with and without it is listed
    // once, at its first position.
    if (std::find(out.signal.addrs.begin(), out.signal.addrs.end(), *ma) ==
        out.signal.addrs.end()) {
      out.signal.addrs.push_back(std::move(*ma));
    }
  }
  if (out.signal.addrs.empty()) {
    return makeError(Errc::kInvalid, fmt::format("no usable addrs from {}", webURL));
  }
  out.relays = std::move(info.relays);
  out.version = std::move(info.version);
  return out;
}

Result<WebDiscovery> fetchFromWeb(std::string_view webURL, const WebGet& get, SignalFacts* facts) {
  // Checked before the request, so an invalid URL causes no network call.
  if (!splitWebURL(webURL)) {
    return makeError(Errc::kInvalid, fmt::format("invalid web url {}", text::goQuote(webURL)));
  }
  std::string_view base = webURL;
  while (base.ends_with('/')) base.remove_suffix(1);
  auto resp = get(std::string(base) + "/api/info");
  if (!resp) return resp.error();
  if (resp->status != 200) return makeError(Errc::kFailed, "http " + statusLine(resp->status));
  auto found = parseWebInfo(webURL, resp->body);
  if (!found) return found.error();
  // Noted only once the whole answer has been accepted, so a failed attempt leaves the earlier URL
  // and version in place.
  if (facts) facts->noteSignal(std::string(webURL), found->version);
  return found;
}

bool signalConfigured(std::string_view signalText, std::string_view webURL) {
  return !signalText.empty() || !webURL.empty();
}

// Address text takes precedence over the web URL. If it is malformed its error is returned without
// trying the web, and when it is valid the relay list stays empty, because relays come only from
// the web answer.
Result<Resolved> ResolveOnceWithRelays(std::string_view signalText, std::string_view webURL,
                                       const WebGet& get, SignalFacts* facts) {
  if (!signalText.empty()) {
    auto info = ParseSignal(signalText);
    if (!info) return info.error();
    return Resolved{std::move(*info), {}};
  }
  if (!signalConfigured(signalText, webURL)) {
    return makeError(Errc::kNotFound, std::string(kNoSignalConfigured));
  }
  auto found = fetchFromWeb(webURL, get, facts);
  if (!found) return found.error();
  return Resolved{std::move(found->signal), std::move(found->relays)};
}

// Blocks the calling thread until there is a result, and returns nullopt only after the context
// has ended.
std::optional<PeerAddrs> Resolve(const ContextPtr& ctx, std::string_view signalText,
                                 std::string_view webURL, const WebGet& get, SignalFacts& facts) {
  if (!signalConfigured(signalText, webURL)) {
    // Flags do not change while the process runs: trying again could never succeed.
    facts.log(fmt::format("signal discovery skipped: {}", kNoSignalConfigured));
    while (ctx->sleepFor(std::chrono::hours(1))) {
    }
    return std::nullopt;
  }
  while (!ctx->cancelled()) {
    auto got = ResolveOnceWithRelays(signalText, webURL, get, &facts);
    if (got) {
      if (!signalText.empty()) {
        facts.log(fmt::format("signal configured via -signal: {}", AddrNote(got->signal)));
      } else {
        // `fetchFromWeb` stored this version in `facts` during the successful attempt just above.
        const std::string v = facts.version();
        facts.log(
            fmt::format("signal discovered via {}: {}", webURL, v.empty() ? kVersionUnknown : v));
        facts.log(fmt::format("signal address: {}", AddrNote(got->signal)));
      }
      return std::move(got->signal);
    }
    if (!signalText.empty()) {
      // The "10s" in both messages is plain text, so it has to be changed together with
      // `kDiscoveryRetry`.
      facts.log(fmt::format("signal parse failed for {}: {} (retrying in 10s)",
                            text::goQuote(signalText), got.error().text));
    } else {
      facts.log(fmt::format("signal discovery via {} failed: {} (retrying in 10s)", webURL,
                            got.error().text));
    }
    if (!ctx->sleepFor(kDiscoveryRetry)) break;
  }
  return std::nullopt;
}

void SignalFacts::log(std::string_view line) const {
  if (log_) log_(line);
}

// Replaces both values under one lock and logs nothing. An empty version overwrites a known one
// here, unlike in `noteVersion`.
void SignalFacts::noteSignal(std::string webURL, std::string version) {
  std::lock_guard lock(mu_);
  webURL_ = std::move(webURL);
  version_ = std::move(version);
}

// Logs only when the version differs from the stored one. Empty input is ignored and keeps what is
// known.
void SignalFacts::noteVersion(std::string_view version) {
  if (version.empty()) return;
  std::string old;
  {
    // The lock ends with this block, before `log` runs, so the log callback may itself call
    // `version` or `webURL`.
    std::lock_guard lock(mu_);
    if (version_ == version) return;
    old = std::exchange(version_, std::string(version));
  }
  if (!old.empty()) {
    log(fmt::format("signal changed build: {} -> {}", old, version));
  } else {
    log(fmt::format("signal is running {}", version));
  }
}

std::string SignalFacts::version() const {
  std::lock_guard lock(mu_);
  return version_;
}

std::string SignalFacts::webURL() const {
  std::lock_guard lock(mu_);
  return webURL_;
}

// Appends the id to every address, so the addresses must not already end in it. The result is
// empty when there are none.
std::string AddrNote(const PeerAddrs& info) {
  std::string out;
  const std::string id = info.id.toBase58();
  for (const auto& a : info.addrs) {
    if (!out.empty()) out += ' ';
    out += a.toString() + "/p2p/" + id;
  }
  return out;
}

std::string RetryCountdownLabel(std::chrono::system_clock::time_point at,
                                std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // The clock's epoch stands for no planned retry and gives an empty label.
  if (at == system_clock::time_point{}) return {};
  auto left = at - now;
  // A time already past counts as zero instead of showing a negative wait. Adding half a second
  // before the cut turns 2.4 s into 2 and 2.5 s into 3.
  if (left < nanoseconds::zero()) left = nanoseconds::zero();
  // Rounded to the nearest second, halves away from zero.
  const auto secs = duration_cast<seconds>(left + milliseconds(500));
  return text::goDuration(secs);
}

}  // namespace zv::presence
