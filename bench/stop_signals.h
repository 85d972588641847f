#pragma once
// For the bench tools: SIGINT, SIGTERM and SIGHUP only ask the tool to stop.
// They stay blocked except inside ppoll, so a request is never lost between a
// test of the flag and the wait.

#include <signal.h>

namespace sorvel::bench {

inline volatile sig_atomic_t stopRequested = 0;

extern "C" inline void requestStop(int /*signo*/) { stopRequested = 1; }

// Installs the handler and blocks the three signals; returns the mask as it
// was, the one to wait with.
inline sigset_t blockStopSignals() {
  struct sigaction action {};
  action.sa_handler = requestStop;
  sigemptyset(&action.sa_mask);
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int stopSignal : {SIGINT, SIGTERM, SIGHUP}) {
    sigaction(stopSignal, &action, nullptr);
    sigaddset(&blocked, stopSignal);
  }
  sigset_t previous;
  sigprocmask(SIG_BLOCK, &blocked, &previous);
  return previous;
}

}  // namespace sorvel::bench
