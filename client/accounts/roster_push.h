// "/halvik/rosterpush/1.0.0": the signal pushes the account's roster to this machine. Only
// the current signal may push: a stream from any other peer is closed unread. The push is one
// JSON value of at most 1 MiB, read within 15 s; nothing is written back.
#pragma once

#include <functional>
#include <optional>

#include "client/accounts/account_area.h"
#include "libp2p/host/host.h"
#include "p2p/base/handler_table.h"

namespace zv::accounts {

inline constexpr std::string_view kRosterPushProtocol = "/halvik/rosterpush/1.0.0";

// The row of the stream-handler table (exempt: the signal is never a user of the allowlist).
p2p::StreamRow rosterPushRow(AccountArea& area,
                             std::function<std::optional<libp2p::PeerId>()> currentSignal);

}  // namespace zv::accounts
