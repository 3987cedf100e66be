/*
 * Keeps Asio's thread pool behind Impl, so that users of the header need not include it.
 */
#include "core/runtime/blocking_pool.h"

#include <boost/asio/thread_pool.hpp>

namespace zv {

struct BlockingPool::Impl {
  explicit Impl(int n) : pool(static_cast<std::size_t>(n)) {}
  boost::asio::thread_pool pool;
};

BlockingPool::BlockingPool(int threads)
    : impl_(std::make_unique<Impl>(threads < 1 ? 1 : threads)),
      threads_(threads < 1 ? 1 : threads) {}

// Joining first lets queued work finish; the pool's own destructor would stop it and drop what is
// queued.
BlockingPool::~BlockingPool() { impl_->pool.join(); }

boost::asio::any_io_executor BlockingPool::executor() const { return impl_->pool.get_executor(); }

}  // namespace zv
