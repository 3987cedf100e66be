/*
 * Keeps a list of callbacks under one mutex and hands it over once, to the first cancel. A child
 * is an ordinary context whose cancel is registered as a callback of its parent, so cancellation
 * flows down the tree and never up.
 */
#include "core/base/context.h"

#include <vector>

namespace zv {

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    ctx_ = std::move(o.ctx_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() { reset(); }

void Context::Registration::reset() {
  if (id_ != 0) {
    if (auto c = ctx_.lock()) c->unregister(id_);
  }
  id_ = 0;
  ctx_.reset();
}

ContextPtr Context::root() { return ContextPtr(new Context()); }

ContextPtr Context::child() {
  ContextPtr c(new Context());
  // Weak, so the parent's callback list does not keep an abandoned child alive.
  std::weak_ptr<Context> weak = c;
  c->parentReg_ = onCancel([weak, this] {
    if (auto k = weak.lock()) k->cancel(reason());
  });
  return c;
}

Context::~Context() = default;

void Context::cancel(std::string reason) {
  std::vector<std::pair<uint64_t, Callback>> cbs;
  {
    std::lock_guard lk(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    reason_ = std::move(reason);
    cbs.swap(callbacks_);
  }
  cv_.notify_all();
  // The lock is released by now: a child's callback calls reason() here, which takes mu_ again.
  for (auto& [id, cb] : cbs) cb();
}

bool Context::cancelled() const {
  std::lock_guard lk(mu_);
  return cancelled_;
}

std::string Context::reason() const {
  std::lock_guard lk(mu_);
  return reason_;
}

Context::Registration Context::onCancel(Callback cb) {
  {
    std::lock_guard lk(mu_);
    if (!cancelled_) {
      uint64_t id = nextId_++;
      callbacks_.emplace_back(id, std::move(cb));
      return Registration(weak_from_this(), id);
    }
  }
  cb();
  return {};
}

void Context::unregister(uint64_t id) {
  std::lock_guard lk(mu_);
  for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
    if (it->first == id) {
      callbacks_.erase(it);
      return;
    }
  }
}

bool Context::sleepFor(std::chrono::steady_clock::duration d) {
  std::unique_lock lk(mu_);
  // wait_for gives the predicate's value, so a cancel before the wait and a spurious wake-up are
  // both handled.
  return !cv_.wait_for(lk, d, [this] { return cancelled_; });
}

}  // namespace zv
