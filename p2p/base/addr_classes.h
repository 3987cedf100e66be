// Which addresses each outbound path may dial. A listener's address list, as the signal gives
// it, mixes its own direct addresses with circuit addresses through relays whose legs use
// different wires; these pure rules sort them:
//
//   isLanAddr      a local-network address: private, not loopback, not a circuit
//   dialAddrs      the addresses one path may dial, in the given order:
//                    lan        isLanAddr
//                    nat        circuits whose relay leg is not a WebSocket
//                    nat-wss    direct WebSocket addresses that are not loopback
//                    relay-tcp  circuits whose relay leg is neither WebSocket nor QUIC
//                    relay-udp  circuits whose relay leg is QUIC (not WebSocket)
//                    relay-wss  circuits whose relay leg is a WebSocket
//                    any other  none
//   directAddrs    the addresses without a circuit that are not loopback
//   hasDirectConn  whether a host holds a connection to a peer that is not relayed
//
// A relay leg is the text before the first "/p2p-circuit" (the whole text without one); the
// leg tests compare text, so "/ws" also matches "/wss". Any thread.
#pragma once

#include <string_view>
#include <vector>

#include "libp2p/host/host.h"

namespace zv::p2p {

bool isLanAddr(const libp2p::Multiaddr& a);
bool circuitLegIsQUIC(const libp2p::Multiaddr& a);
bool circuitLegIsWS(const libp2p::Multiaddr& a);
std::vector<libp2p::Multiaddr> dialAddrs(std::string_view path,
                                         const std::vector<libp2p::Multiaddr>& addrs);
std::vector<libp2p::Multiaddr> directAddrs(const std::vector<libp2p::Multiaddr>& addrs);
bool hasDirectConn(const libp2p::Host& host, const libp2p::PeerId& peer);

}  // namespace zv::p2p
