/*
 * Turns a live connection into a set of texts, counts and flags and writes them to a log.
 * describeConn derives the transport and the relay hop from the remote address, takes the stack
 * names from the connection's state, and compares the two views to find a mismatch. The result
 * holds its own strings, so logTo can run after the connection has gone.
 */
#include "p2p/speedtest/conn_detail.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "core/text/gofmt.h"

namespace zv::speedtest {
namespace {

bool contains(std::string_view s, std::string_view what) {
  return s.find(what) != std::string_view::npos;
}

std::string orUnknown(std::string_view s) { return s.empty() ? "-" : std::string(s); }

}  // namespace

std::string transportFromAddr(std::string_view a) {
  if (contains(a, "/quic")) return "QUIC/UDP";
  if (contains(a, "/webtransport")) return "WebTransport/UDP";
  if (contains(a, "/udp")) return "UDP";
  if (contains(a, "/tcp")) return "TCP";
  return "other";
}

// Looks for the bare word without a slash, so names such as "tcp" and "/quic-v1" both match.
std::string transportFromName(std::string_view name) {
  std::string n(name);
  std::transform(n.begin(), n.end(), n.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (contains(n, "quic")) return "QUIC/UDP";
  if (contains(n, "webtransport")) return "WebTransport/UDP";
  if (contains(n, "tcp")) return "TCP";
  if (contains(n, "udp")) return "UDP";
  return "other";
}

std::string relayHopOf(std::string_view a) {
  auto at = a.find("/p2p-circuit");
  return at == std::string_view::npos ? std::string() : std::string(a.substr(0, at));
}

connDetail describeConn(const libp2p::Connection* c) {
  connDetail d;
  // The addresses, the peer and the warning stay empty here and the stream count stays 0, so logTo
  // can still print the result.
  if (!c) {
    d.transport = "other (direct)";
    d.stack = "- / - / -";
    d.direction = "Unknown";
    return d;
  }
  d.remote = c->remoteAddr().toString();
  d.local = c->localAddr().toString();
  d.peer = c->remotePeer().toBase58();
  d.relayHop = relayHopOf(d.remote);
  const std::string fromAddr = transportFromAddr(d.remote);
  d.transport = fromAddr + (d.relayHop.empty() ? " (direct)" : " (via relay)");
  const auto st = c->state();
  d.stack = fmt::format("{} / {} / {}", orUnknown(st.transport), orUnknown(st.security),
                        orUnknown(st.muxer));
  d.direction = c->direction() == libp2p::Direction::kInbound ? "Inbound" : "Outbound";
  d.streams = c->streamCount();
  d.limited = c->limited();
  // A relayed address describes the way to the hop, so only a direct connection with a named
  // transport is compared.
  if (d.relayHop.empty() && !st.transport.empty()) {
    const std::string fromName = transportFromName(st.transport);
    // "other" means the name was not recognised, which proves no mismatch. A "/quic-v1" address
    // with the stack name "tcp" gives "QUIC/UDP" against "TCP" and sets the warning.
    if (fromName != "other" && fromName != fromAddr) {
      d.warning = fmt::format("multiaddr says {} but the transport stack reports {} ({})", fromAddr,
                              text::goQuote(st.transport), fromName);
    }
  }
  return d;
}

connDetail describeConn(const libp2p::Stream& s) {
  // The local keeps the returned pointer while describeConn reads through the raw one; an empty
  // pointer takes the null branch there.
  auto c = s.connection();
  return describeConn(c.get());
}

void connDetail::logTo(const LogFn& log, std::string_view label) const {
  if (!log) return;
  std::string lowerDir = direction;
  std::transform(lowerDir.begin(), lowerDir.end(), lowerDir.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  log(fmt::format("[speedtest] {}: transport {}", label, transport));
  log(fmt::format("[speedtest] {}:   stack      {}", label, stack));
  log(fmt::format("[speedtest] {}:   remote     {}", label, remote));
  log(fmt::format("[speedtest] {}:   local      {}", label, local));
  log(relayHop.empty() ? fmt::format("[speedtest] {}:   relay hop  none (direct to peer)", label)
                       : fmt::format("[speedtest] {}:   relay hop  {}", label, relayHop));
  log(fmt::format(
      "[speedtest] {}:   peer       {} ({}, {} stream(s) on this connection, limited={})", label,
      peer, lowerDir, streams, limited));
  if (!warning.empty()) log(fmt::format("[speedtest] {}:   WARNING    {}", label, warning));
}

}  // namespace zv::speedtest
