// The channel socket's logic, apart from the WebSocket itself: the connected windows
// (`zvViewerSet`) and the owner rule, the one-time tickets, the frames each window gets, the
// "focus" and "pick" messages, and the watcher that pushes what changed.
//
// Owner: among the windows that show a peer, the one whose focus came last. The engine aims
// at the owner's peer (at no one without an owner); only the owner may pin channels and only
// it gets the channel rows.
//
// Each window has a queue of kQueueRoom frames; a frame that finds it full is dropped. The
// window's writer (the API's) takes frames from it. The watcher looks every 700 ms, offers
// each window the frames whose text changed since it last looked, and every frame every
// 10 s. A window whose queue dropped a frame gets every frame at the next push, so a change
// lost to a full queue is not left waiting for the next full push.
//
// Any thread may call any method. The set's lock is taken by itself, never with another.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/base/result.h"
#include "core/json/json_fwd.h"

namespace zv {
class TaskGroup;
}

namespace zv::channels {

class zarvaneChannels;

inline constexpr std::size_t kQueueRoom = 8;
inline constexpr std::chrono::milliseconds kWatchEvery{700};
inline constexpr std::chrono::seconds kFullPushEvery{10};
inline constexpr std::chrono::seconds kTicketLife{30};

// A window's queue of encoded frames.
class FrameQueue {
 public:
  // False when the queue was full and the frame was dropped.
  bool offer(std::string frame);
  std::optional<std::string> take();
  // True once after a frame was dropped.
  bool takeDropped();
  // Called (without the queue's lock) after a frame was queued.
  void onFrame(std::function<void()> wake);

 private:
  std::mutex mu_;
  std::deque<std::string> frames_;  // guarded by mu_
  bool dropped_ = false;            // guarded by mu_
  std::function<void()> wake_;      // guarded by mu_
};

struct zvViewer {
  std::uint64_t id = 0;
  std::string peerID;  // "" when the window shows no peer
  WallTime at{};       // its last focus
  std::shared_ptr<FrameQueue> out;
};

struct Owner {
  std::uint64_t id = 0;  // 0: none
  std::string peer;
};

class zvViewerSet {
 public:
  zvViewer add();
  void remove(std::uint64_t id);
  std::size_t count() const;
  // Records the window's peer and focus time; answers the owner afterwards.
  Owner setFocus(std::uint64_t id, std::string peer, WallTime at);
  Owner owner() const;
  std::vector<zvViewer> snapshot() const;

 private:
  Owner ownerLocked() const;
  mutable std::mutex mu_;
  std::uint64_t last_ = 0;                     // guarded by mu_
  std::map<std::uint64_t, zvViewer> viewers_;  // guarded by mu_
};

// One-time tickets: 43 characters of URL-safe base64, valid 30 s, spent on first use. At
// most kMaxTickets wait at once (the oldest goes first).
class TicketBook {
 public:
  static constexpr std::size_t kMaxTickets = 256;
  explicit TicketBook(Clock& clock) : clock_(clock) {}
  Result<std::string> issue();
  bool spend(std::string_view ticket);

 private:
  Clock& clock_;
  std::mutex mu_;
  std::map<std::string, WallTime, std::less<>> until_;  // guarded by mu_
};

struct SocketDeps {
  Clock* clock = nullptr;
  // Runs the function with the engine (null when none runs), held until it returns.
  std::function<void(const std::function<void(zarvaneChannels*)>&)> withEngine;
  std::function<std::string()> measuring;  // the holder of the measurement gate
  // The frames' builders (each may be empty: an empty object).
  std::function<json::Json()> knocks;                               // {"incoming", "outgoing"}
  std::function<json::Json(const std::string& peer)> transfers;     // {"transfers": rows}
  std::function<json::Json(const std::string& peer)> conversation;  // {"messages": lines}
  std::function<void(std::string_view)> log;
};

class zvChannelSocket {
 public:
  explicit zvChannelSocket(SocketDeps deps);

  zvViewerSet& viewers() { return viewers_; }
  TicketBook& tickets() { return tickets_; }

  // A window connected: its viewer, with its frames pushed once.
  zvViewer open();
  // The window went: the aim passes on.
  void close(std::uint64_t id);
  // One message from a window; anything unreadable is ignored.
  void onMessage(std::uint64_t id, std::string_view text);

  json::Json channelsFrame(const zvViewer& v, const Owner& owner);
  // By topic: "channels", "knocks", "transfers", "conversation".
  std::map<std::string, json::Json> framesFor(const zvViewer& v, const Owner& owner);
  void pushOne(std::uint64_t id);
  void pushAll();
  // Aims the engine at the owner's peer, or at no one.
  void aim();

  // One look of the watcher.
  void watchOnce();
  // Starts the watcher on `tasks` (every 700 ms).
  void startWatcher(TaskGroup& tasks);

 private:
  void push(const std::vector<zvViewer>& which);

  SocketDeps d_;
  Clock& clock_;
  zvViewerSet viewers_;
  TicketBook tickets_;

  std::mutex watchMu_;                                                 // one look at a time
  std::map<std::pair<std::uint64_t, std::string>, std::string> sent_;  // guarded by watchMu_
  WallTime lastFull_{};                                                // guarded by watchMu_
};

}  // namespace zv::channels
