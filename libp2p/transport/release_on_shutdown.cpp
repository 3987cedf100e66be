#include "libp2p/transport/release_on_shutdown.h"

#include <algorithm>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <mutex>
#include <vector>

namespace libp2p {
namespace {

namespace asio = boost::asio;

// The registry of one execution context; its shutdown() runs when the context shuts down.
class Registry final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit Registry(asio::execution_context& ctx) : service(ctx) {}

  void add(std::weak_ptr<ReleasedOnShutdown> object) {
    std::lock_guard lk(mu_);
    if (objects_.size() >= pruneAt_) {
      std::erase_if(objects_, [](const auto& w) { return w.expired(); });
      pruneAt_ = std::max<std::size_t>(64, 2 * objects_.size());
    }
    objects_.push_back(std::move(object));
  }

 private:
  void shutdown() override {
    std::vector<std::shared_ptr<ReleasedOnShutdown>> live;
    {
      std::lock_guard lk(mu_);
      for (auto& w : objects_) {
        if (auto p = w.lock()) live.push_back(std::move(p));
      }
      objects_.clear();
    }
    // Releasing one may free others, which the shared pointers above keep alive until all
    // were asked.
    for (auto& p : live) p->releaseOnShutdown();
  }

  std::mutex mu_;
  std::vector<std::weak_ptr<ReleasedOnShutdown>> objects_;  // guarded by mu_
  std::size_t pruneAt_ = 64;                                // guarded by mu_
};

asio::execution_context::id Registry::id;

}  // namespace

void releaseOnShutdown(const asio::any_io_executor& ex, std::weak_ptr<ReleasedOnShutdown> object) {
  auto& ctx = asio::query(ex, asio::execution::context);
  asio::use_service<Registry>(ctx).add(std::move(object));
}

}  // namespace libp2p
