// What the chat area needs from the rest of the program, as narrow interfaces the composition
// root implements. Nothing here knows HTTP, the listener object or the access module: each
// interface names the operation the area calls and which neighbour answers it.
//
// Every method may be called from any thread; implementations guard their own state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "libp2p/crypto/peer_id.h"
#include "libp2p/net/stream.h"

namespace zv::chat {

// A grant of the `chat` capability as access control stores it: "deny", "ask", "forever" or
// "until" (unix seconds).
struct Grant {
  std::string mode;
  std::int64_t until = 0;
};

// "forever", or "until" with 0 < now < until.
bool grantAllowsChat(const Grant& g, std::int64_t nowUnix);

struct AllowedUser {
  std::string id;
  std::string label;
  Grant chat;
};

// Access control (the allowlist manager).
class Access {
 public:
  virtual ~Access() = default;
  // Whether access control runs at all (an allowlist manager exists).
  virtual bool enabled() const = 0;
  // connAllowed: whether the peer may use this machine; true when access control is off.
  virtual bool connAllowed(std::string_view peer) = 0;
  // UserIDForConn: the user of the peer's live session, else the peer itself; "" when access
  // control is off.
  virtual std::string userIdForConn(std::string_view peer) const = 0;
  // UserGrant(user, "chat"): ("deny", 0) for a user not listed or expired; ("forever", 0) when
  // access control is off.
  virtual Grant chatGrant(std::string_view user) const = 0;
  // EnsureCapability(user, label, "chat") on a peer's behalf: listed without expiry, granted
  // "forever" unless a live grant or the owner's "deny" is there.
  virtual void ensureChat(std::string_view user, std::string_view label) = 0;
  // MarkVia(user, source).
  virtual void markVia(std::string_view user, std::string_view source) = 0;
  // AuthorizedUsers: every listed user, by id, with its label and chat grant.
  virtual std::vector<AllowedUser> users() const = 0;
  // ConnsForUser and LabelForConn.
  virtual std::vector<std::string> connsForUser(std::string_view user) const = 0;
  virtual std::string labelForConn(std::string_view peer) const = 0;
};

// The machines of the user's own account (the account roster and the account's machines of
// role "zarvane"), with their host names where known.
struct OwnMachines {
  std::vector<std::string> ids;
  std::map<std::string, std::string> hostNames;
};

// The account area.
class Account {
 public:
  virtual ~Account() = default;
  // circleGroups: may ask the account service, within the deadline.
  virtual libp2p::Task<OwnMachines> ownMachines(libp2p::Clock::time_point deadline) = 0;
};

// Facts about this machine and the listener.
class Machine {
 public:
  virtual ~Machine() = default;
  // This machine's peer id in base58.
  virtual std::string ownPeerId() const = 0;
  // The operating system's host name (a chat message's "from").
  virtual std::string hostName() const = 0;
  // relayLabels: display names of the relays the listener holds, by relay peer id.
  virtual std::map<std::string, std::string> relayNames() const = 0;
  // setRecentPeer: the peer that last reached this machine by chat, and its label.
  virtual void setRecentPeer(std::string_view peer, std::string_view label) = 0;
  // The HALVIK_BOTREPLY setting, as it stands ("" when unset).
  virtual std::string botReplySetting() const = 0;
  // The connection statistics: whether each known user is connected now.
  virtual std::map<std::string, bool> connectedUsers() const = 0;
};

// Directions of a stream: "up" (this machine sends the bulk), "down" (it receives the bulk),
// "" (short exchanges).
inline constexpr std::string_view kDirectionUp = "up";

struct OpenedStream {
  libp2p::StreamPtr stream;
  std::string channel;   // the outbound channel that carries it; "" for the listener host
  std::string identity;  // this side's peer id on the stream's connection
  std::string authNote;  // the path's note on its authorisation with the peer; "" on the host
};

// Stream opening by direction (zvDialToDir): the channel the channel engine picks for the
// direction when it is aimed at this peer, else the listener host.
class StreamOpener {
 public:
  virtual ~StreamOpener() = default;
  // `limitedReason` allows a relayed connection for that reason; `deadline` covers dialing
  // and negotiation.
  virtual libp2p::Task<Result<OpenedStream>> openStream(const libp2p::PeerId& peer,
                                                        std::string_view direction,
                                                        std::vector<std::string> protocols,
                                                        std::string_view limitedReason,
                                                        libp2p::Clock::time_point deadline) = 0;
};

// Background work on the shared runtime: tasks that are stopped and joined with the area,
// delayed calls, and file work kept off the threads that run the network.
class Background {
 public:
  virtual ~Background() = default;
  virtual void spawn(std::string name, libp2p::Task<void> task) = 0;
  // Calls fn once, `delay` from now, where it may block (file work); never on the caller's
  // stack. A call still waiting when the area stops is dropped.
  virtual void after(std::chrono::milliseconds delay, std::string name,
                     std::function<void()> fn) = 0;
  // Runs fn where it may block and resumes the caller once it is done.
  virtual libp2p::Task<void> blocking(std::function<void()> fn) = 0;
};

// flashTaskbarForMessage: draws the user's eye to an arriving message.
class Taskbar {
 public:
  virtual ~Taskbar() = default;
  virtual void flashForMessage() = 0;
};

// There is no native window whose taskbar button could flash on this platform yet (the native
// window may later set its urgency hint here).
class NoTaskbar final : public Taskbar {
 public:
  void flashForMessage() override {}
};

}  // namespace zv::chat
