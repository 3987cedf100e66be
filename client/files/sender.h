// The sending side of the file push protocols.
//
//   ExchangeStream     one plain push on an open "/halvik/file/1.0.0" stream
//   ExchangeResumable  one resumable push on an open "/halvik/file/1.1.0" stream: the
//                      receiver says how much it holds, the rest travels, and the whole file's
//                      XXH64 follows as a trailer
//   sendFileOn         opens the stream toward a peer (1.1.0 preferred), runs the exchange,
//                      and starts over once with `reset` when the receiver held a partial
//                      file of another content
//
// Each runs on the caller's coroutine and returns only when the receiver answered (or the
// push failed): an ok Status means the peer stored the file. Hooks run on that coroutine.
// Pushes share nothing; any number may run at once, each on its own stream. Errors carry the
// texts the user sees ("the other end rejected the file: ...").
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client/files/copy.h"
#include "core/base/clock.h"
#include "core/base/result.h"
#include "libp2p/host/host.h"

namespace zv::files {

// The one error a resumable push gives when the receiver's partial file has another content
// than this file's first bytes; sendFileOn recognises it with isDifferentPartial().
Error differentPartialError();
bool isDifferentPartial(const Error& e);

// Sends `size` bytes of the file at `path` under `name`. `progress` (may be empty) gets each
// chunk's length after it was written.
libp2p::Task<Status> ExchangeStream(libp2p::Stream& s, const std::string& path,
                                    const std::string& name, std::int64_t size,
                                    const Progress& progress, const Clock& clock);

// As above, resumably. `resumed` (may be empty) gets the receiver's offset once, before any
// body byte, when it is above 0.
libp2p::Task<Status> ExchangeResumable(libp2p::Stream& s, const std::string& path,
                                       const std::string& name, std::int64_t size,
                                       std::int64_t modTime, bool reset,
                                       const std::function<void(std::int64_t)>& resumed,
                                       const Progress& progress, const Clock& clock);

// How a push reaches the peer. The service implements it with the channel engine's dial
// toward the peer in the "up" direction (falling back to the listener's own host), allowing
// relayed connections under the reason "halvik-listener-file".
class PushDialer {
 public:
  virtual ~PushDialer() = default;
  // A stream for the first protocol of `protocols` the peer accepts (its protocol() tells
  // which one).
  virtual libp2p::Task<Result<libp2p::StreamPtr>> openPushStream(
      const libp2p::PeerId& peer, std::vector<std::string> protocols) = 0;
};

struct SendHooks {
  std::function<void(std::int64_t offset)> resumed;  // bytes the peer already held
  Progress progress;                                 // bytes sent
  // The connection that carries the attempt, each time a stream was opened.
  std::function<void(const libp2p::Connection* c)> connection;
};

// Pushes the file to the peer, preferring "/halvik/file/1.1.0".
libp2p::Task<Status> sendFileOn(PushDialer& dialer, const Clock& clock, const libp2p::PeerId& peer,
                                const std::string& path, const std::string& name, std::int64_t size,
                                const SendHooks& hooks);

}  // namespace zv::files
