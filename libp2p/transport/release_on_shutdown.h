// Objects that hold each other until their close runs on the event loop (a connection, its
// streams and the coroutines parked in them) must be freed even when that loop ends first.
// An object registered here is asked to let go when the loop's execution context shuts
// down (as an io_context does when it is destroyed), with no thread left in the loop; one
// that was freed before that is skipped.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

namespace libp2p {

class ReleasedOnShutdown {
 public:
  virtual ~ReleasedOnShutdown() = default;
  // Drops what keeps this object alive in a loop: parked handlers, streams, callbacks. No I/O.
  virtual void releaseOnShutdown() = 0;
};

// Registers `object` with the execution context behind `ex`. Any thread.
void releaseOnShutdown(const boost::asio::any_io_executor& ex,
                       std::weak_ptr<ReleasedOnShutdown> object);

}  // namespace libp2p
