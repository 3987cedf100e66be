/*
 * Lends out a channel engine it does not own and counts the calls using it. focus(), streamTo(),
 * use() and learnRelayLegs() each pair acquire() with a Release guard, while detach() blocks new
 * loans and waits for the count to reach zero. One mutex guards the pointer, context, count and
 * aim callback, and is not held while the engine runs.
 */
#include "client/service/engine_slot.h"

#include "client/channels/channel_engine.h"
#include "core/text/space.h"

namespace zv::service {

namespace {

// Gives the engine back on every way out of a call, the end of a coroutine frame included.
struct Release {
  std::function<void()> fn;
  ~Release() { fn(); }
};

}  // namespace

void EngineSlot::attach(channels::zarvaneChannels* engine, const ContextPtr& parent) {
  // Handled before locking, since detach() takes the same non-recursive mutex.
  if (!engine) {
    detach();
    return;
  }
  std::lock_guard lock(mu_);
  engine_ = engine;
  ctx_ = parent ? parent->child() : Context::root()->child();
}

void EngineSlot::detach() {
  std::unique_lock lock(mu_);
  // Cleared before the wait so that acquire() fails from here on and users_ can only fall; the
  // wait lets go of mu_, which release() needs.
  engine_ = nullptr;
  if (ctx_) ctx_->cancel("the channel engine is stopping");
  idle_.wait(lock, [this] { return users_ == 0; });
  ctx_.reset();
}

channels::zarvaneChannels* EngineSlot::acquire(ContextPtr* ctx) {
  std::lock_guard lock(mu_);
  if (!engine_) return nullptr;
  ++users_;
  if (ctx) *ctx = ctx_;
  return engine_;
}

void EngineSlot::release() {
  std::lock_guard lock(mu_);
  if (--users_ == 0) idle_.notify_all();
}

void EngineSlot::focus(std::string_view peerText) {
  const std::string peer(text::trimSpace(peerText));
  if (!peer.empty() && !libp2p::PeerId::parse(peer)) return;
  std::function<bool()> aiming;
  {
    std::lock_guard lock(mu_);
    // Copied out so the callback runs without mu_ and may itself call the slot.
    aiming = socketsAim_;
  }
  if (aiming && aiming()) return;
  auto* engine = acquire();
  if (!engine) return;
  Release done{[this] { release(); }};
  engine->focus(peer);
}

libp2p::Task<std::optional<node::DialedStream>> EngineSlot::streamTo(
    libp2p::PeerId peer, std::string direction, std::vector<std::string> protocols) {
  ContextPtr ctx;
  auto* engine = acquire(&ctx);
  if (!engine) co_return std::nullopt;
  // Lives in the coroutine frame, so the engine stays counted across the co_await.
  Release done{[this] { release(); }};
  auto s = co_await channels::streamViaEngine(engine, std::move(ctx), peer.toBase58(),
                                              std::move(direction), std::move(protocols));
  if (!s) co_return std::nullopt;
  co_return node::DialedStream{.stream = std::move(s->first), .channel = std::move(s->second)};
}

void EngineSlot::setSocketsAim(std::function<bool()> aiming) {
  std::lock_guard lock(mu_);
  socketsAim_ = std::move(aiming);
}

void EngineSlot::use(const std::function<void(channels::zarvaneChannels*)>& fn) {
  auto* engine = acquire();
  if (!engine) {
    fn(nullptr);
    return;
  }
  Release done{[this] { release(); }};
  fn(engine);
}

void EngineSlot::learnRelayLegs(const std::vector<wire::RegistryListEntry>& entries) {
  auto* engine = acquire();
  if (!engine) return;
  Release done{[this] { release(); }};
  engine->learnRelayLegs(entries);
}

}  // namespace zv::service
