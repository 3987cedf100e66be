/*
 * Waits for SIGINT or SIGTERM synchronously on a detached thread, so the cancellation runs as
 * ordinary code rather than inside an asynchronous signal handler.
 */
#include "core/runtime/stop_signals.h"

#include <signal.h>

#include <thread>

namespace zv {

void cancelOnStopSignals(ContextPtr root) {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::thread([root = std::move(root), stopSignals] {
    int sig = 0;
    if (sigwait(&stopSignals, &sig) == 0) root->cancel(sig == SIGINT ? "interrupt" : "terminated");
  }).detach();
}

}  // namespace zv
