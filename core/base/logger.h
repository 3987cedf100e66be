// The log hook of a core module. Modules that log do it through a hook of their own, set by
// the program entry with the module's SetLogger(); until then their lines go nowhere.
// A hook receives one finished line without its line break.
#pragma once

#include <functional>
#include <string_view>

namespace zv {

using LogHook = std::function<void(std::string_view line)>;

}  // namespace zv

#include <memory>
#include <mutex>
#include <string>

namespace zv {

// One module's log hook. set() ignores an empty hook, so a hook once set stays set; log()
// may run on any thread, and calls the hook outside the slot's lock.
class LogSlot {
 public:
  void set(LogHook hook) {
    if (!hook) return;
    auto next = std::make_shared<const LogHook>(std::move(hook));
    std::lock_guard lock(mu_);
    hook_ = std::move(next);
  }
  void log(std::string_view line) const {
    std::shared_ptr<const LogHook> h;
    {
      std::lock_guard lock(mu_);
      h = hook_;
    }
    if (h) (*h)(line);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const LogHook> hook_;  // guarded by mu_
};

}  // namespace zv
