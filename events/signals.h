#pragma once
// Signals as events of the one program thread: the ones the program acts on
// are blocked and read from a signalfd in the event loop, so no work happens
// inside a signal handler.  Crash signals get a last-moment terminal restore.

#include <signal.h>

#include <functional>

#include "events/event_loop.h"
#include "platform/fd.h"

namespace sorvel {

// Blocks SIGINT SIGTERM SIGHUP SIGTSTP SIGCONT SIGWINCH SIGQUIT, and every
// other signal whose default action would end the process (SIGUSR1, SIGUSR2,
// SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGPWR, SIGIO, SIGSTKFLT and the
// real-time signals), and hands each one, as it arrives, to onSignal from the
// loop.  SIGPIPE and SIGXFSZ are ignored, as Unix tools do, so the write that
// met them fails (EPIPE, EFBIG) instead of the program dying.  The destructor
// puts back the signal mask and those actions as found, after discarding what
// arrived but was not read.  Make it before any other thread exists, which
// would otherwise inherit an unblocked mask, and before the terminal goes raw,
// so that a signal during start-up cannot end the program with it raw.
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
  struct sigaction previousFileSizeAction_ {};
  UniqueFd fd_;
  EventLoop::WatchId watch_ = 0;
};

// Signals whose default would end the program and that it ends cleanly on
// (through endProgram, like SIGTERM): all handled ones but SIGINT (the break
// request), SIGTSTP, SIGCONT and SIGWINCH.
bool endsTheProgram(int signo);

// SIGSEGV SIGBUS SIGFPE SIGILL SIGABRT SIGSYS SIGTRAP: `restore` runs first (it must be
// async-signal-safe: the terminal settings back with tcsetattr, a write),
// then the signal is raised again with its default action (core, status).
// The handlers run on an alternate signal stack of their own, so that a
// stack overflow is restored from too.
void installCrashHandlers(void (*restore)() noexcept);

}  // namespace sorvel
