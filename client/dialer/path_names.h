// The names of the outbound paths and the text of a path list (the -channels flag).
//
// The six paths are relay-wss, relay-tcp and relay-udp (through a circuit relay over TLS
// WebSocket, TCP and QUIC), nat-wss (the listener's own WebSocket leg, directly), nat
// (through a relay first, then hole punched) and lan (the local network). A list names
// them separated by commas; "relay" stands for the three relay paths and "holepunch" for
// nat. Pure functions.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace zv::dialer {

inline constexpr std::array<std::string_view, 6> kPathNames = {
    "relay-wss", "relay-tcp", "relay-udp", "nat-wss", "nat", "lan"};

// relay-wss, relay-tcp or relay-udp.
bool isRelayPath(std::string_view name);
bool isPathName(std::string_view name);

// The names of a list in order: pieces split at commas and trimmed, empty pieces skipped,
// aliases expanded, each name once. Names are not checked here.
std::vector<std::string> expandPathList(std::string_view list);

// "unknown path \"x\" (valid: ...; aliases: relay, holepunch)".
std::string unknownPathText(std::string_view name);

// The last 10 characters of a base58 peer id (the whole id when shorter): how log lines
// name peers.
std::string_view shortPeer(std::string_view id);

}  // namespace zv::dialer
