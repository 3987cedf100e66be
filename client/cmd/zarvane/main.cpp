// The program entry: the interrupt and terminate signals cancel the root context, and
// ZarvaneMain() does the rest.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "client/entry/entry.h"
#include "core/runtime/stop_signals.h"

int main(int argc, char** argv) {
  // Before any thread starts, so only the signal waiter receives them.
  auto root = zv::Context::root();
  zv::cancelOnStopSignals(root);
  // A peer or browser that goes away must not end the process.
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv + 1, argv + argc);
  int code = zv::entry::ZarvaneMain(args, root, {std::cout, std::cerr});
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // Every background task of the run has been joined by now; the signal waiter and the
  // process-wide stores are left to the end of the process.
  std::_Exit(code);
}
