#include "events/signals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/testing/stack_overflow.h"

namespace sorvel {
namespace {

using namespace std::chrono_literals;

// Runs the loop until `done` or a generous bound, so a lost signal fails instead of hanging.
template <typename Done>
void runUntil(EventLoop& loop, Done done) {
  auto giveUp = Clock::now() + 5s;
  while (!done() && Clock::now() < giveUp) loop.runOnce(Clock::now() + 100ms);
}

sigset_t currentMask() {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return mask;
}

bool sameMembers(const sigset_t& a, const sigset_t& b) {
  for (int signo = 1; signo < NSIG; ++signo) {
    if (sigismember(&a, signo) != sigismember(&b, signo)) return false;
  }
  return true;
}

class SignalSourceTest : public ::testing::TestWithParam<int> {};

TEST_P(SignalSourceTest, SignalFromOutsideArrivesThroughTheLoopWithoutItsDefaultAction) {
  const int signo = GetParam();
  EventLoop loop;
  std::vector<int> seen;
  SignalSource source(loop, [&](int s) { seen.push_back(s); });
  ASSERT_EQ(::kill(::getpid(), signo), 0);  // would kill or stop this test if not caught
  runUntil(loop, [&] { return !seen.empty(); });
  EXPECT_EQ(seen, std::vector<int>{signo});
}

INSTANTIATE_TEST_SUITE_P(HandledSignals, SignalSourceTest,
                         ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGTSTP, SIGCONT, SIGWINCH, SIGQUIT),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(sigabbrev_np(info.param));
                         });

// Every signal whose default action ends a Linux process (signal(7): Term
// and Core), but for SIGKILL, which nothing can catch, and the crash signals
// of a fault in the program, which restore the terminal and re-raise.
std::vector<int> terminatingSignals() {
  std::vector<int> all{SIGHUP,    SIGINT,  SIGQUIT, SIGUSR1,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
                       SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR};
  for (int signo = SIGRTMIN; signo <= SIGRTMAX; ++signo) all.push_back(signo);
  return all;
}

std::string signalName(const ::testing::TestParamInfo<int>& info) {
  if (info.param >= SIGRTMIN) return "RTMIN_" + std::to_string(info.param - SIGRTMIN);
  return sigabbrev_np(info.param);
}

class TerminatingSignalTest : public ::testing::TestWithParam<int> {};

// Taken through the loop, where the program ends cleanly (or makes the break
// request of SIGINT), or ignored where Unix tools ignore it: never the default
// action that would leave the terminal raw.
TEST_P(TerminatingSignalTest, IsTakenThroughTheLoopOrIgnored) {
  const int signo = GetParam();
  const bool ignored = signo == SIGPIPE || signo == SIGXFSZ;
  EventLoop loop;
  std::vector<int> seen;
  SignalSource source(loop, [&](int s) { seen.push_back(s); });
  ASSERT_EQ(::kill(::getpid(), signo), 0);  // kills this test if not caught
  if (ignored) {
    loop.runOnce(Clock::now() + 20ms);
    EXPECT_EQ(seen, std::vector<int>{});
  } else {
    runUntil(loop, [&] { return !seen.empty(); });
    EXPECT_EQ(seen, std::vector<int>{signo});
  }
  EXPECT_EQ(endsTheProgram(signo), !ignored && signo != SIGINT);
}

INSTANTIATE_TEST_SUITE_P(LinuxTable, TerminatingSignalTest, ::testing::ValuesIn(terminatingSignals()),
                         signalName);

TEST(SignalSourceTest, WindowChangeAndInterruptRaisedTogetherAreBothSeen) {
  EventLoop loop;
  std::set<int> seen;
  SignalSource source(loop, [&](int s) { seen.insert(s); });
  ::raise(SIGWINCH);
  ::raise(SIGINT);
  runUntil(loop, [&] { return seen.size() == 2; });
  EXPECT_EQ(seen, (std::set<int>{SIGWINCH, SIGINT}));
}

TEST(SignalSourceTest, SignalsAfterAThrowingCallbackStayQueuedForTheNextWait) {
  EventLoop loop;
  std::vector<int> seen;
  SignalSource source(loop, [&](int s) {
    seen.push_back(s);
    if (seen.size() == 1) throw std::runtime_error("program ends");
  });
  ::raise(SIGHUP);
  ::raise(SIGTERM);
  EXPECT_THROW(runUntil(loop, [&] { return !seen.empty(); }), std::runtime_error);
  runUntil(loop, [&] { return seen.size() == 2; });
  EXPECT_EQ(seen, (std::vector<int>{SIGHUP, SIGTERM}));
}

TEST(SignalSourceTest, WriteToAPipeWithoutReaderFailsWithEpipe) {
  EventLoop loop;
  SignalSource source(loop, [](int) {});
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  readEnd.reset();
  errno = 0;
  EXPECT_EQ(::write(writeEnd.get(), "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
}

TEST(SignalSourceTest, DestructorPutsBackTheMaskAndThePipeAction) {
  struct sigaction before {};
  ::sigaction(SIGPIPE, nullptr, &before);
  sigset_t maskBefore = currentMask();
  {
    EventLoop loop;
    SignalSource source(loop, [](int) {});
    sigset_t maskDuring = currentMask();
    EXPECT_EQ(sigismember(&maskDuring, SIGINT), 1);
    struct sigaction during {};
    ::sigaction(SIGPIPE, nullptr, &during);
    EXPECT_EQ(during.sa_handler, SIG_IGN);
  }
  EXPECT_TRUE(sameMembers(currentMask(), maskBefore));
  struct sigaction after {};
  ::sigaction(SIGPIPE, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

TEST(SignalSourceTest, UnreadSignalIsDiscardedNotDeliveredWhenTheMaskGoesBack) {
  {
    EventLoop loop;
    SignalSource source(loop, [](int) {});
    ::raise(SIGINT);  // never read: the loop does not run
  }
  // Still alive: the default action would have ended this test process.
  sigset_t pendingNow;
  sigpending(&pendingNow);
  EXPECT_EQ(sigismember(&pendingNow, SIGINT), 0);
}

TEST(SignalSourceTest, SignalTheCallerHadBlockedStaysPendingForTheCaller) {
  sigset_t hup;
  sigemptyset(&hup);
  sigaddset(&hup, SIGHUP);
  sigset_t maskBefore;
  pthread_sigmask(SIG_BLOCK, &hup, &maskBefore);
  {
    EventLoop loop;
    SignalSource source(loop, [](int) {});
    ::raise(SIGHUP);
  }
  sigset_t pendingNow;
  sigpending(&pendingNow);
  EXPECT_EQ(sigismember(&pendingNow, SIGHUP), 1);
  const timespec none{0, 0};
  ::sigtimedwait(&hup, nullptr, &none);
  pthread_sigmask(SIG_SETMASK, &maskBefore, nullptr);
}

// The restore hook of the crash handlers: async-signal-safe, leaves a mark on stderr.
void markRestored() noexcept {
  static const char mark[] = "terminal restored\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, mark, sizeof mark - 1);
}

// Runs in the death test's child: the crash must not leave a core file behind.
void crashWith(int signo) {
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  installCrashHandlers(markRestored);
  ::raise(signo);
  ::_exit(0);  // reached only if the signal did not end the process
}

void crashByStackOverflow() {
  installCrashHandlers(markRestored);
  testing::overflowTheStack();
  ::_exit(0);
}

class CrashHandlerTest : public ::testing::TestWithParam<int> {};

// The overflow's SIGSEGV finds no room on the program's stack: only a handler
// on the alternate stack can restore the terminal.
TEST(CrashHandler, AStackOverflowIsRestoredThenDiesBySigsegv) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(crashByStackOverflow(), ::testing::KilledBySignal(SIGSEGV), "terminal restored");
}

TEST_P(CrashHandlerTest, RestoresThenDiesByTheSameSignal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(crashWith(GetParam()), ::testing::KilledBySignal(GetParam()), "terminal restored");
}

INSTANTIATE_TEST_SUITE_P(CrashSignals, CrashHandlerTest,
                         ::testing::Values(SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(sigabbrev_np(info.param));
                         });

}  // namespace
}  // namespace sorvel
