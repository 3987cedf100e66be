// The program entry: the interrupt and terminate signals cancel the root context, and
// ZarvaneMain() does the rest.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "client/entry/entry.h"

int main(int argc, char** argv) {
  // Blocked before any thread starts, so every thread inherits the mask and only the
  // waiting thread below receives these signals.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A peer or browser that goes away must not end the process.
  signal(SIGPIPE, SIG_IGN);

  auto root = zv::Context::root();
  std::thread([root, stopSignals] {
    int sig = 0;
    if (sigwait(&stopSignals, &sig) == 0) root->cancel(sig == SIGINT ? "interrupt" : "terminated");
  }).detach();

  std::vector<std::string> args(argv + 1, argv + argc);
  int code = zv::entry::ZarvaneMain(args, root, {std::cout, std::cerr});
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // Background threads may still run; leave without tearing down objects they use.
  std::_Exit(code);
}
