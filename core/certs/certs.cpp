/*
 * Routes the module's log lines through one process-wide slot, created on first use.
 */
#include "core/certs/certs.h"

namespace zv::certs {

namespace {
LogSlot& slot() {
  static LogSlot s;
  return s;
}
}  // namespace

void SetLogger(LogHook hook) { slot().set(std::move(hook)); }
void log(std::string_view line) { slot().log(line); }

}  // namespace zv::certs
