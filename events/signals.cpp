#include "events/signals.h"

#include <sys/signalfd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <ctime>
#include <system_error>

namespace sorvel {

namespace {

// Signals with a use of their own.
inline constexpr std::array kActedOnSignals{SIGINT, SIGTSTP, SIGCONT, SIGWINCH};
// Every other signal whose default ends the process, where that is an order
// to stop rather than a fault of the program; the real-time ones are added
// at run time (SIGRTMIN is not a constant).
inline constexpr std::array kEndingSignals{SIGTERM,   SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
                                           SIGVTALRM, SIGPROF, SIGXCPU, SIGPWR,  SIGIO,   SIGSTKFLT};
inline constexpr std::array kCrashSignals{SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS, SIGTRAP};

[[noreturn]] void throwErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

bool isRealTime(int signo) { return signo >= SIGRTMIN && signo <= SIGRTMAX; }

sigset_t handledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signo : kActedOnSignals) sigaddset(&set, signo);
  for (int signo : kEndingSignals) sigaddset(&set, signo);
  for (int signo = SIGRTMIN; signo <= SIGRTMAX; ++signo) sigaddset(&set, signo);
  return set;
}

void ignore(int signo, struct sigaction* previous) {
  struct sigaction ignoring {};
  ignoring.sa_handler = SIG_IGN;
  sigemptyset(&ignoring.sa_mask);
  ::sigaction(signo, &ignoring, previous);
}

// Room for the restore hook and the kernel's signal frame (which holds the
// vector registers: several KiB on current x86 and ARM cores).
constexpr std::size_t kCrashStackSize = std::size_t{64} * 1024;

// Set before the handlers are installed; read only inside them.
void (*volatile crashRestore)() noexcept = nullptr;

void onCrash(int signo) {
  if (auto restore = crashRestore) restore();
  // SA_RESETHAND put the default action back and SA_NODEFER left the signal
  // unblocked, so this ends the process as the signal would have.
  ::raise(signo);
}

}  // namespace

bool endsTheProgram(int signo) {
  return std::find(kEndingSignals.begin(), kEndingSignals.end(), signo) != kEndingSignals.end() ||
         isRealTime(signo);
}

SignalSource::SignalSource(EventLoop& loop, Callback onSignal)
    : loop_(loop), onSignal_(std::move(onSignal)), handled_(handledSignals()) {
  // What can fail comes first, so that a failure leaves the mask and the
  // actions untouched.
  fd_.reset(::signalfd(-1, &handled_, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!fd_) throwErrno("signalfd");
  watch_ = loop_.watch(fd_.get(), POLLIN, [this](short) { readPending(); });
  ::pthread_sigmask(SIG_BLOCK, &handled_, &previousMask_);
  ignore(SIGPIPE, &previousPipeAction_);
  ignore(SIGXFSZ, &previousFileSizeAction_);
}

SignalSource::~SignalSource() {
  loop_.unwatch(watch_);
  discardUnread();
  fd_.reset();
  ::sigaction(SIGPIPE, &previousPipeAction_, nullptr);
  ::sigaction(SIGXFSZ, &previousFileSizeAction_, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
}

void SignalSource::readPending() {
  // One signal per read: if onSignal throws (the program ends), the rest stay
  // queued in the fd instead of being lost with a half-read batch.
  signalfd_siginfo info{};
  while (readRetrying(fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    onSignal_(static_cast<int>(info.ssi_signo));
  }
}

void SignalSource::discardUnread() noexcept {
  // A signal that arrived but was not read would take its default action the
  // moment the old mask is back (SIGINT, SIGTERM kill; SIGTSTP stops).  Only
  // those that the old mask leaves unblocked are taken; others stay pending
  // for whoever blocked them.
  sigset_t unblocking;
  sigemptyset(&unblocking);
  for (int signo = 1; signo < NSIG; ++signo) {
    if (sigismember(&handled_, signo) == 1 && sigismember(&previousMask_, signo) == 0) {
      sigaddset(&unblocking, signo);
    }
  }
  const timespec now{0, 0};
  while (::sigtimedwait(&unblocking, nullptr, &now) > 0) {
  }
}

void installCrashHandlers(void (*restore)() noexcept) {
  crashRestore = restore;
  // A stack overflow leaves no room on the program's own stack for the
  // handler: it runs on this one, which lives as long as the process.
  alignas(16) static std::array<std::byte, kCrashStackSize> crashStack;
  stack_t alternate{};
  alternate.ss_sp = crashStack.data();
  alternate.ss_size = crashStack.size();
  ::sigaltstack(&alternate, nullptr);
  struct sigaction action {};
  action.sa_handler = onCrash;
  action.sa_flags = SA_RESETHAND | SA_NODEFER | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int signo : kCrashSignals) ::sigaction(signo, &action, nullptr);
}

}  // namespace sorvel
