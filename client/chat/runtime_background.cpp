#include "client/chat/runtime_background.h"

#include "core/runtime/wake_event.h"

namespace zv::chat {

void RuntimeBackground::spawn(std::string name, libp2p::Task<void> task) {
  group_.spawn(std::move(name), std::move(task));
}

void RuntimeBackground::after(std::chrono::milliseconds delay, std::string name,
                              std::function<void()> fn) {
  auto task = [](RuntimeBackground* self, ContextPtr ctx, std::chrono::milliseconds d,
                 std::function<void()> f) -> libp2p::Task<void> {
    WakeEvent never;
    if (co_await never.wait(ctx, d, false) == WakeEvent::End::kCancelled) co_return;
    co_await self->blocking(std::move(f));
  };
  group_.spawn(std::move(name), task(this, group_.context(), delay, std::move(fn)));
}

libp2p::Task<void> RuntimeBackground::blocking(std::function<void()> fn) {
  std::function<bool()> work = [f = std::move(fn)] {
    f();
    return true;
  };
  (void)co_await offload(pool_, std::move(work));
}

}  // namespace zv::chat
