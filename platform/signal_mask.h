#pragma once
// Every signal blocked in the calling thread while it lives, so that a
// helper thread started meanwhile keeps that mask: the program's signals
// then reach only the event loop's signalfd, never a thread that cannot end
// the run cleanly.

#include <pthread.h>
#include <signal.h>

namespace sorvel {

class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before_);
  }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;
  ~AllSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

 private:
  sigset_t before_{};
};

}  // namespace sorvel
