// The signal and relay roles as libp2p peers on our own host.
//
// The signal answers "/halvik/registry/1.0.0": one JSON request line in, one JSON reply
// and a line feed out, one request per stream, at most 1 MiB per request. The caller's
// peer id and address come from the connection, never from the request. A "delay_ms"
// switch ({"<cmd>": ms}) holds the reply back, so a caller's deadline can pass. Roster
// changes are pushed on "/halvik/rosterpush/1.0.0" streams the signal opens.
//
// Every request is journalled under the role "signal" with the caller and the request.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "libp2p/host/host.h"
#include "tests/doubles/registry.h"
#include "tests/doubles/switches.h"

namespace zv::doubles {

inline constexpr std::string_view kRegistryProtocol = "/halvik/registry/1.0.0";
inline constexpr std::string_view kRosterPushProtocol = "/halvik/rosterpush/1.0.0";
inline constexpr std::size_t kMaxRequestBytes = 1 << 20;

// Adds the registry handler to `host`.
void serveRegistry(const libp2p::HostPtr& host, Registry& registry, Switches& switches,
                   Journal& journal);

// Reads bytes up to and including the first line feed; the line is returned without it.
// End of stream before a line feed gives what came, when something came.
libp2p::Task<Result<std::string>> readLine(libp2p::Stream& s, std::size_t limit);

}  // namespace zv::doubles
