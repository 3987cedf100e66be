// One outbound path of the dialer (`pathChannel`): its name, its own libp2p host, the status
// records of its probe streams, a status note, and the bookkeeping that path maintenance,
// probing and relay choice keep per path: the re-punch and direct-dial schedules toward one
// listener, the punch gate, a pending relay move, the time of the last move to a nearer
// relay, and the path's measured rates.
//
// The re-punch schedule: while the nat path stays relayed, a reconnect asks the stack for
// another hole punch in bursts of 4 attempts 20 s apart; the bursts are 120, 300, 600 and
// then 900 s apart, each pause counted from the burst's last attempt. A direct connection
// starts it over. The direct-dial schedule: the first direct dial 15 s after the listener is
// first seen, then every 600 s; a direct connection forgets the listener.
//
// Every operation takes the path's lock for its whole body and calls nothing outside; any
// thread may call them. Times come from the Clock given at construction.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "libp2p/host/host.h"

namespace zv::dialer {

inline constexpr int kRepunchBurst = 4;
inline constexpr std::chrono::seconds kRepunchGap{20};
inline constexpr std::chrono::seconds kDirectDialFirst{15};
inline constexpr std::chrono::seconds kDirectDialAgain{600};
inline constexpr std::chrono::seconds kSettledAfter{3};

// The pause after burst number `round` (0-based): 120, 300, 600, then 900 s.
std::chrono::seconds repunchPause(int round);

// The status record of one probe stream (`streamStat`). Written only by its probe task
// through set(); read through snapshot().
class streamStat {
 public:
  struct Fields {
    std::string state = "waiting";  // "waiting", "active", "paused" or "error"
    std::uint64_t rounds = 0, fails = 0, total = 0;
    std::chrono::nanoseconds lastRTT{0};
    double lastSpeed = 0, lastDownSpeed = 0;  // MiB/s
    bool bidi = false;
    std::string lastErr;  // cut to 160 bytes
    WallTime okAt{};
  };

  streamStat(std::string id, int slot) : id_(std::move(id)), slot_(slot) {}
  const std::string& id() const { return id_; }  // "<path>-<n>", n from 1
  int slot() const { return slot_; }             // n - 1
  // Applies one change under the record's lock.
  void set(const std::function<void(Fields&)>& change);
  Fields snapshot() const;

 private:
  const std::string id_;
  const int slot_;
  mutable std::mutex mu_;
  Fields f_;  // guarded by mu_
};

class pathChannel {
 public:
  pathChannel(std::string name, libp2p::HostPtr host, Clock& clock);

  const std::string& name() const { return name_; }
  const libp2p::HostPtr& host() const { return h_; }
  // The probe streams' records, made with the path; fixed afterwards.
  std::vector<std::shared_ptr<streamStat>>& streams() { return streams_; }
  const std::vector<std::shared_ptr<streamStat>>& streams() const { return streams_; }

  void setNote(std::string note);
  std::string getNote() const;
  // False when it already had that value.
  bool setProbePaused(bool paused);
  bool isProbePaused() const;

  // Measured rates (MiB/s) and when.
  void setMeasured(double up, double down);
  void setRememberedMeasure(WallTime at, double up, double down);
  void clearMeasured();
  bool isRemembered() const;
  struct Measure {
    WallTime at{};
    double up = 0, down = 0;
  };
  Measure measured() const;

  // A pending relay move: the next connection attempt goes through that relay.
  void wantMove(std::string relay);
  std::string takeMove();
  // Whether a move to a nearer relay may be made now (none within `gap`); records it when so.
  bool reseat(std::chrono::seconds gap);

  // Starts the punch gate when clear; true while less than `limit` has passed since then.
  bool holdPunchGate(std::chrono::nanoseconds limit);
  void clearPunchGate();

  // Re-punch schedule toward `peer`: true (and recorded) when an attempt is due now.
  bool shouldRepunch(const std::string& peer);
  // "relayed, waiting for the hole punch" or "relayed; retrying the hole punch in 1m55s".
  std::string repunchNote(const std::string& peer) const;
  // A direct connection to `peer` exists: both schedules start over for it.
  void noteDirectPunch(const std::string& peer);
  // Direct-dial schedule toward `peer`: true (and recorded) when a direct dial is due.
  bool shouldTryDirectDial(const std::string& peer);

  // Whether the newest connection of the host to `peer` is at least 3 s old.
  bool connSettled(const libp2p::PeerId& peer) const;

 private:
  const std::string name_;
  const libp2p::HostPtr h_;
  Clock& clock_;
  std::vector<std::shared_ptr<streamStat>> streams_;  // fixed once the path is set up

  mutable std::mutex mu_;
  // Fields below: guarded by mu_.
  std::string note_ = "starting";
  bool probePaused_ = false;
  std::string directPeer_;
  SteadyTime directAt_{};
  bool directTried_ = false;
  std::string repunchPeer_;
  int repunchTries_ = 0;
  int repunchRound_ = 0;
  SteadyTime repunchAt_{};
  SteadyTime gateSince_{};
  bool gateHeld_ = false;
  double measUp_ = 0, measDown_ = 0;
  WallTime measAt_{};
  bool measRemembered_ = false;
  SteadyTime reseatAt_{};
  bool reseated_ = false;
  std::string moveTo_;
};

}  // namespace zv::dialer
