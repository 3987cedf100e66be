// Stream opening by direction while no channel engine runs: every stream, whatever its
// direction, opens on the listener host, and the channel name is empty. Any thread.
#pragma once

#include "client/chat/deps.h"
#include "libp2p/host/host.h"

namespace zv::chat {

class HostStreamOpener final : public StreamOpener {
 public:
  explicit HostStreamOpener(libp2p::Host& host) : host_(host) {}

  libp2p::Task<Result<OpenedStream>> openStream(const libp2p::PeerId& peer,
                                                std::string_view direction,
                                                std::vector<std::string> protocols,
                                                std::string_view limitedReason,
                                                libp2p::Clock::time_point deadline) override;

 private:
  libp2p::Host& host_;
};

}  // namespace zv::chat
