#pragma once
// Signals as events of the one program thread: the ones the program acts on
// are blocked and read from a signalfd in the event loop, so no work happens
// inside a signal handler.  Crash signals get a last-moment terminal restore.

#include <signal.h>

#include <functional>

#include "events/event_loop.h"
#include "platform/fd.h"

namespace sorvel {

// Blocks SIGINT SIGTERM SIGHUP SIGTSTP SIGCONT SIGWINCH SIGQUIT and hands each
// one, as it arrives, to onSignal from the loop.  SIGPIPE is ignored, so a
// write to a pipe or FIFO whose reader left fails with EPIPE instead of
// killing the program.  The destructor puts back the signal mask and the
// SIGPIPE action as found, after discarding what arrived but was not read.
// Make it before any other thread exists, which would otherwise inherit an
// unblocked mask and take the signals' default actions.
class SignalSource {
 public:
  using Callback = std::function<void(int signo)>;

  SignalSource(EventLoop& loop, Callback onSignal);
  ~SignalSource();
  SignalSource(const SignalSource&) = delete;
  SignalSource& operator=(const SignalSource&) = delete;

 private:
  void readPending();
  void discardUnread() noexcept;

  EventLoop& loop_;
  Callback onSignal_;
  sigset_t handled_{};
  sigset_t previousMask_{};
  struct sigaction previousPipeAction_ {};
  UniqueFd fd_;
  EventLoop::WatchId watch_ = 0;
};

// SIGSEGV SIGBUS SIGFPE SIGILL SIGABRT: `restore` runs first (it must be
// async-signal-safe: the terminal settings back with tcsetattr, a write),
// then the signal is raised again with its default action (core, status).
void installCrashHandlers(void (*restore)() noexcept);

}  // namespace sorvel
