/*
 * Keeps the changing state of one dialer path and decides when it may punch, dial directly or
 * change its relay. The pacing methods answer yes or no, and most of them record a yes as an
 * attempt made, so a caller should ask only when it is ready to act. Fields that change are read
 * and written under mu_, since different tasks share a path. Gaps are measured on the steady
 * clock, while measurements and connection ages use wall time.
 */
#include "client/dialer/path_channel.h"

#include <fmt/format.h>

#include "core/text/gofmt.h"

namespace zv::dialer {

// The pause after a full burst of punches, by the number of pauses already served. From round 3 on
// it stays at 900 s.
std::chrono::seconds repunchPause(int round) {
  switch (round) {
    case 0:
      return std::chrono::seconds(120);
    case 1:
      return std::chrono::seconds(300);
    case 2:
      return std::chrono::seconds(600);
    default:
      return std::chrono::seconds(900);
  }
}

void streamStat::set(const std::function<void(Fields&)>& change) {
  // `change` runs with the lock held, so a snapshot sees all of its edits or none.
  std::lock_guard lock(mu_);
  change(f_);
}

streamStat::Fields streamStat::snapshot() const {
  std::lock_guard lock(mu_);
  return f_;
}

pathChannel::pathChannel(std::string name, libp2p::HostPtr host, Clock& clock)
    : name_(std::move(name)), h_(std::move(host)), clock_(clock) {}

void pathChannel::setNote(std::string note) {
  std::lock_guard lock(mu_);
  note_ = std::move(note);
}

std::string pathChannel::getNote() const {
  std::lock_guard lock(mu_);
  return note_;
}

bool pathChannel::setProbePaused(bool paused) {
  std::lock_guard lock(mu_);
  // True means the state really flipped, so a caller can react once per change and not on each
  // call.
  if (probePaused_ == paused) return false;
  probePaused_ = paused;
  return true;
}

bool pathChannel::isProbePaused() const {
  std::lock_guard lock(mu_);
  return probePaused_;
}

void pathChannel::setMeasured(double up, double down) {
  const WallTime now = clock_.now();
  std::lock_guard lock(mu_);
  measUp_ = up;
  measDown_ = down;
  measAt_ = now;
  // A fresh result replaces a remembered one, and the flag must fall with it.
  measRemembered_ = false;
}

void pathChannel::setRememberedMeasure(WallTime at, double up, double down) {
  std::lock_guard lock(mu_);
  measUp_ = up;
  measDown_ = down;
  measAt_ = at;
  measRemembered_ = true;
}

void pathChannel::clearMeasured() {
  std::lock_guard lock(mu_);
  measUp_ = measDown_ = 0;
  measAt_ = WallTime{};
  measRemembered_ = false;
}

bool pathChannel::isRemembered() const {
  std::lock_guard lock(mu_);
  return measRemembered_;
}

pathChannel::Measure pathChannel::measured() const {
  std::lock_guard lock(mu_);
  // Copied under one lock, so the time belongs to these two speeds.
  return {measAt_, measUp_, measDown_};
}

void pathChannel::wantMove(std::string relay) {
  std::lock_guard lock(mu_);
  // A later wish replaces one not yet taken. An empty text means no move.
  moveTo_ = std::move(relay);
}

std::string pathChannel::takeMove() {
  std::lock_guard lock(mu_);
  // Reading also empties the wish, so one request leads to one move at most.
  return std::exchange(moveTo_, std::string());
}

bool pathChannel::reseat(std::chrono::seconds gap) {
  const SteadyTime now = clock_.steadyNow();
  std::lock_guard lock(mu_);
  // The first call passes through reseated_, as no earlier time exists. With a gap of 300 s, a
  // call at 299 s is refused and one at 300 s passes. A refusal does not restart the wait.
  if (reseated_ && now - reseatAt_ < gap) return false;
  reseated_ = true;
  reseatAt_ = now;
  return true;
}

bool pathChannel::holdPunchGate(std::chrono::nanoseconds limit) {
  const SteadyTime now = clock_.steadyNow();
  std::lock_guard lock(mu_);
  // Only the first call starts the timer. Later ones measure against it, so the gate gives way at
  // `limit` and stays so until clearPunchGate().
  if (!gateHeld_) {
    gateHeld_ = true;
    gateSince_ = now;
  }
  return now - gateSince_ < limit;
}

void pathChannel::clearPunchGate() {
  std::lock_guard lock(mu_);
  gateHeld_ = false;
  gateSince_ = SteadyTime{};
}

bool pathChannel::shouldRepunch(const std::string& peer) {
  const SteadyTime now = clock_.steadyNow();
  std::lock_guard lock(mu_);
  // Only one peer is tracked. A new one may punch at once, and that counts as try 1 of its first
  // burst.
  if (peer != repunchPeer_) {
    repunchPeer_ = peer;
    repunchTries_ = 1;
    repunchRound_ = 0;
    repunchAt_ = now;
    return true;
  }
  const std::chrono::nanoseconds gap = repunchTries_ < kRepunchBurst
                                           ? std::chrono::nanoseconds(kRepunchGap)
                                           : std::chrono::nanoseconds(repunchPause(repunchRound_));
  if (now - repunchAt_ < gap) return false;
  if (repunchTries_ < kRepunchBurst) {
    ++repunchTries_;
  } else {
    // The pause is over and this punch opens the next burst. After the 120 s pause the round
    // becomes 1, so the next pause lasts 300 s.
    repunchTries_ = 1;
    ++repunchRound_;
  }
  repunchAt_ = now;
  return true;
}

std::string pathChannel::repunchNote(const std::string& peer) const {
  const SteadyTime now = clock_.steadyNow();
  std::lock_guard lock(mu_);
  if (peer != repunchPeer_ || repunchTries_ < kRepunchBurst) {
    return "relayed, waiting for the hole punch";
  }
  auto left = std::chrono::nanoseconds(repunchPause(repunchRound_)) - (now - repunchAt_);
  // The pause may have run out before anyone asked again, and a negative time must not be shown.
  if (left < std::chrono::nanoseconds(0)) left = std::chrono::nanoseconds(0);
  // Rounded to whole seconds, halves away from zero.
  auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(left + std::chrono::milliseconds(500));
  return "relayed; retrying the hole punch in " + text::goDuration(secs);
}

void pathChannel::noteDirectPunch(const std::string& peer) {
  std::lock_guard lock(mu_);
  if (peer == repunchPeer_) {
    // The peer and the last punch time are kept, so the next attempt still waits kRepunchGap but
    // starts a full burst from round 0.
    repunchTries_ = 0;
    repunchRound_ = 0;
  }
  if (peer == directPeer_) {
    directPeer_.clear();
    directAt_ = SteadyTime{};
    directTried_ = false;
  }
}

bool pathChannel::shouldTryDirectDial(const std::string& peer) {
  const SteadyTime now = clock_.steadyNow();
  std::lock_guard lock(mu_);
  // The first question about a peer only starts the wait, giving the hole punch time to succeed.
  // Alternating between two peers would restart it each time.
  if (peer != directPeer_) {
    directPeer_ = peer;
    directAt_ = now;
    directTried_ = false;
    return false;
  }
  const auto wait = directTried_ ? std::chrono::nanoseconds(kDirectDialAgain)
                                 : std::chrono::nanoseconds(kDirectDialFirst);
  if (now - directAt_ < wait) return false;
  directAt_ = now;
  directTried_ = true;
  return true;
}

bool pathChannel::connSettled(const libp2p::PeerId& peer) const {
  std::chrono::system_clock::time_point newest{};
  bool any = false;
  for (const auto& c : h_->connectionsToPeer(peer)) {
    // The youngest open connection decides, so a new one beside an old one means not settled.
    // Without `any`, having no connection would look like a very old one.
    if (c->isClosed()) continue;
    any = true;
    newest = std::max(newest, c->openedAt());
  }
  return any && clock_.now() - newest >= kSettledAfter;
}

}  // namespace zv::dialer
