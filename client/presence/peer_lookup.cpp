/*
 * Asks the signal where peers are and puts the answers into the host's peer store. ensureAddrs and
 * lookAgain go through askWhere, which learns every returned entry before it finishes, so a caller
 * that resumes can read the new addresses from the store. The address the signal observed passes
 * through dialableObserved first, which drops private and duplicate ones.
 */
#include "client/presence/peer_lookup.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "client/presence/registry_exchange.h"
#include "core/text/space.h"
#include "libp2p/multiaddr/address_class.h"

namespace zv::presence {

namespace ma = libp2p::multiaddr;

namespace {

// Names that never lead to another machine on the internet: localhost and the special-use
// and private-use domains.
bool publicName(std::string name) {
  // The cast avoids undefined behaviour: tolower must not get a negative char.
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return false;
  static constexpr std::array<std::string_view, 10> kNotPublic = {
      "localhost", "local", "test",     "invalid",   "example",
      "onion",     "alt",   "internal", "home.arpa", "lan"};
  for (std::string_view d : kNotPublic) {
    // A match must be the whole name or follow a dot: "printer.local" is refused through "local",
    // while "mylocal" is not.
    if (name == d ||
        (name.size() > d.size() && name.ends_with(d) && name[name.size() - d.size() - 1] == '.')) {
      return false;
    }
  }
  return true;
}

bool publicAddr(const libp2p::Multiaddr& a) {
  for (const auto& c : a.components()) {
    // The first component other than a zone decides. A zone only qualifies the IPv6 address after
    // it, so it is skipped; a name is judged as text, since its IP is not known here.
    switch (c.code()) {
      case ma::kIp6zone:
        continue;
      case ma::kDns:
      case ma::kDns4:
      case ma::kDns6:
      case ma::kDnsaddr:
        return publicName(c.valueText());
      default:
        return ma::isPublic(a);
    }
  }
  return false;
}

}  // namespace

std::optional<libp2p::Multiaddr> dialableObserved(std::string_view observed,
                                                  const std::vector<libp2p::Multiaddr>& own) {
  observed = text::trimSpace(observed);
  if (observed.empty()) return std::nullopt;
  auto a = libp2p::Multiaddr::parse(observed);
  if (!a || !publicAddr(*a)) return std::nullopt;
  for (const auto& o : own) {
    if (o == *a) return std::nullopt;
  }
  return *a;
}

PeerLookup::PeerLookup(Deps deps) : d_(std::move(deps)) {}

void PeerLookup::learnEntry(const wire::RegistryListEntry& e) {
  auto peer = libp2p::PeerId::parse(e.peer);
  if (!peer) return;
  std::vector<libp2p::Multiaddr> addrs;
  for (const auto& text : e.addrs) {
    // An address that does not parse is skipped without losing the rest of the entry.
    if (auto a = libp2p::Multiaddr::parse(text)) addrs.push_back(std::move(*a));
  }
  if (auto seen = dialableObserved(e.observed, addrs)) addrs.push_back(std::move(*seen));
  if (!addrs.empty() && d_.host) d_.host->peerStore().addAddrs(*peer, addrs, kLearnedAddrTTL);
  // The hooks run even when the entry brought no usable address.
  if (d_.learnKey) d_.learnKey(e);
  if (d_.noteSeen) d_.noteSeen(e);
}

libp2p::Task<std::vector<wire::RegistryListEntry>> PeerLookup::askWhere(
    std::vector<std::string> peers) {
  if (peers.empty() || !d_.host || !d_.asker) co_return std::vector<wire::RegistryListEntry>{};
  SignalAsk ask = d_.asker();
  if (!ask) co_return std::vector<wire::RegistryListEntry>{};
  wire::RegistryReq req;
  req.cmd = "where";
  req.peers = std::move(peers);
  auto asked = ask(std::move(req), kWhereLimit);
  auto resp = co_await std::move(asked);
  if (!resp || !resp->ok) co_return std::vector<wire::RegistryListEntry>{};
  for (const auto& e : resp->listeners) learnEntry(e);
  // This hook gets the full list, including entries that learnEntry skipped for an invalid id, and
  // must run before the list is moved out.
  if (d_.learnRelayLegs) d_.learnRelayLegs(resp->listeners);
  co_return std::move(resp->listeners);
}

libp2p::Task<void> PeerLookup::ensureAddrs(libp2p::PeerId peer) {
  if (!d_.host || peer.empty()) co_return;
  if (!d_.host->peerStore().addrs(peer).empty()) co_return;
  if (!d_.host->connectionsToPeer(peer).empty()) co_return;
  std::vector<std::string> one{peer.toBase58()};
  (void)co_await askWhere(std::move(one));
}

libp2p::Task<bool> PeerLookup::lookAgain(libp2p::PeerId peer) {
  if (!d_.host || peer.empty()) co_return false;
  // The known addresses are noted before asking, because learning changes the store. With {A}
  // before, {A, B} afterwards gives true; an answer that only repeats A gives false.
  const auto before = d_.host->peerStore().addrs(peer);
  std::vector<std::string> one{peer.toBase58()};
  (void)co_await askWhere(std::move(one));
  for (const auto& a : d_.host->peerStore().addrs(peer)) {
    if (std::find(before.begin(), before.end(), a) == before.end()) co_return true;
  }
  co_return false;
}

}  // namespace zv::presence
