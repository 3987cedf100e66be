// The channel speed test ("/api/peers/speedtest/channel"): measures one channel toward the
// aimed peer in the background, 2 s each way for a channel without a rate of this run (none,
// or only a remembered one) and 5 s otherwise, or keeps the last rate when the channel still
// runs over the very connection it was measured on (rate_book.h). One throughput measurement
// runs at a time in the process: it takes the measurement gate as "channel:<path>".
//
// The failure of a channel's last measurement is kept per channel until the next success
// ("/api/peers/speedtest/notes"). Any thread may call any method.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/base/context.h"
#include "core/json/json_fwd.h"
#include "core/runtime/task_group.h"
#include "libp2p/net/stream.h"
#include "p2p/speedtest/speed_state.h"

namespace zv::channels {

class zarvaneChannels;

inline constexpr std::chrono::seconds kChannelTestLimit{50};
inline constexpr std::chrono::seconds kFirstMeasure{2};
inline constexpr std::chrono::seconds kMeasureAgain{5};

struct ChanSpeedDeps {
  // Runs the function with the engine (null when none runs), held until it returns.
  std::function<void(const std::function<void(zarvaneChannels*)>&)> withEngine;
  speedtest::State* state = nullptr;  // the speed-test state and history (required)
  // The measurement gate: (true, "") when taken under the label, else (false, holder).
  std::function<std::pair<bool, std::string>(std::string label)> hold;
  std::function<void()> release;
  // Whether the whole-peer speed test runs.
  std::function<bool()> peerTestRunning;
  TaskGroup* tasks = nullptr;  // where the measurements run (required)
};

// The last failure per channel.
class zvChanSpeedNotes {
 public:
  void note(const std::string& path, std::string text);
  std::string get(const std::string& path) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> notes_;  // guarded by mu_
};

// Puts the newest result of the history that matches the path, the aimed listener and the
// path's relay leg on the path (when it has a rate above zero).
void applyMeasuredToChannel(zarvaneChannels& engine, const speedtest::State& state,
                            std::string_view path);

class zvChanSpeed {
 public:
  explicit zvChanSpeed(ChanSpeedDeps deps);
  ~zvChanSpeed();

  // The route's answer for `peer`, `path` and `peerName`.
  json::Json start(std::string_view peer, std::string_view path, std::string_view peerName);
  // {"notes": {path: text}}.
  json::Json notes();
  bool running() const { return running_.load(); }

 private:
  libp2p::Task<void> measure(std::string peer, std::string path, std::chrono::seconds each);

  ChanSpeedDeps d_;
  std::unique_ptr<TaskGroup> tasks_;
  std::atomic<bool> running_{false};
  zvChanSpeedNotes notes_;
};

}  // namespace zv::channels
