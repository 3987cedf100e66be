// The interrupt and terminate signals as a cancellation: cancelOnStopSignals() blocks SIGINT
// and SIGTERM in the calling thread (so every thread started after it inherits the mask) and
// starts one waiter that cancels `root` with "interrupt" or "terminated" when either arrives.
// Call it once, from main, before any other thread starts. The waiter lives as long as the
// process.
#pragma once

#include "core/base/context.h"

namespace zv {

void cancelOnStopSignals(ContextPtr root);

}  // namespace zv
