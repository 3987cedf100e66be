// The log hook of a core module. Modules that log do it through a hook of their own, set by
// the program entry with the module's SetLogger(); until then their lines go nowhere.
// A hook receives one finished line without its line break.
#pragma once

#include <functional>
#include <string_view>

namespace zv {

using LogHook = std::function<void(std::string_view line)>;

}  // namespace zv
