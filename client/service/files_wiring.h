// The files area's neighbours as the composition root gives them: admission over the
// allowlist and the chat area's own-account circle, the files switch of the settings, the
// chat conversation that received and sent files become lines of, stream opening by
// direction (a push moves off a relayed connection when a direct one can be made, since
// relays limit what a circuit may carry), the process totals, and the "received" and "sent" folders
// of the working directory (the sent copy is the media area's keepSentCopy over the area's name
// claims).
//
// FilesService holds the area's parts (name claims, file panel, live transfer table, the
// receivers and the owner's sends); the stream-handler table takes streamRows(), the routes
// take sends() and panel(). Any thread may call any method.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client/access/auth_manager.h"
#include "client/chat/chat_area.h"
#include "client/files/names.h"
#include "client/files/panel_state.h"
#include "client/files/push_sends.h"
#include "client/files/receiver.h"
#include "client/files/transfers.h"
#include "client/node/dial_to_dir.h"
#include "client/node/settings.h"
#include "client/service/chat_wiring.h"
#include "core/base/clock.h"
#include "core/runtime/task_group.h"
#include "p2p/base/handler_table.h"

namespace zv::service {

class FilesService final : public files::ReceiverDeps, public files::PushSendsDeps {
 public:
  // A push's stream has this long to be dialed and negotiated.
  static constexpr std::chrono::seconds kDialTimeout{30};
  // A push whose stream came on a relayed connection first tries this long for a direct one.
  static constexpr std::chrono::seconds kDirectTry{5};

  struct Deps {
    access::AuthManager& auth;
    chat::ChatArea& chat;
    ChatMachine& machine;  // the recent peer
    const node::Settings& settings;
    node::DialToDir& dialer;
    // Makes a direct connection to the peer unless one is there (a relayed one does not
    // count); true when one is there afterwards.
    std::function<libp2p::Task<bool>(libp2p::PeerId, libp2p::Clock::time_point)> connectDirect;
    TaskGroup& tasks;
    const Clock& clock;
    // The listener's totals: each stored file adds one frame and its bytes.
    std::atomic<std::uint64_t>& frames;
    std::atomic<std::uint64_t>& bytes;
    // Where "received" and "sent" are; "" for the working directory, which keeps the paths
    // that chat lines carry relative ("received/<name>", "sent/<name>").
    std::string workDir;
  };
  explicit FilesService(Deps d);

  std::vector<p2p::StreamRow> streamRows() { return receiver_.streamRows(); }
  files::PushSends& sends() { return sends_; }
  const files::PanelState& panel() const { return panel_; }
  files::TransferTable& transfers() { return transfers_; }

  // ReceiverDeps
  libp2p::Task<bool> mayPush(const libp2p::PeerId& peer) override;
  bool filesServiceOn() const override { return !d_.settings.filesOff(); }
  std::string userOf(const libp2p::PeerId& peer) override;
  void setRecentPeer(const libp2p::PeerId& peer, const std::string& label) override;
  std::string receivedDir() const override;
  Result<std::uint64_t> freeBytes(const std::string& dir) const override {
    return files::freeBytesOn(dir);
  }
  void stored(const files::ReceivedFile& f) override;

  // PushSendsDeps
  libp2p::Task<Result<libp2p::StreamPtr>> openPushStream(
      const libp2p::PeerId& peer, std::vector<std::string> protocols) override;
  void spawn(std::string name, libp2p::Task<void> task) override;
  void sentLine(const std::string& peer, const files::SentFile& f) override;
  void sendErrorLine(const std::string& peer, const std::string& text) override;
  Result<std::string> keepSentCopy(const std::string& staged, const std::string& name) override;
  std::string stagingDir() const override;

 private:
  Deps d_;
  files::NameClaims claims_;
  files::PanelState panel_;
  files::TransferTable transfers_;
  files::Receiver receiver_;
  files::PushSends sends_;
};

}  // namespace zv::service
