#include "events/event_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/fd.h"

namespace sorvel {
namespace {

using namespace std::chrono_literals;

// A pipe with one byte waiting: its read end stays readable until drained.
struct ReadablePipe {
  ReadablePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2");
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
    if (::write(writeEnd.get(), "x", 1) != 1) throw std::runtime_error("write");
  }
  UniqueFd readEnd, writeEnd;
};

template <typename Done>
void runUntil(EventLoop& loop, Done done) {
  auto giveUp = Clock::now() + 5s;
  while (!done() && Clock::now() < giveUp) loop.runOnce(Clock::now() + 100ms);
}

TEST(EventLoopTest, TimersRunInDeadlineOrderAndEqualDeadlinesInScheduleOrder) {
  EventLoop loop;
  std::vector<int> order;
  auto base = Clock::now() + 5ms;
  loop.schedule(base + 30ms, [&] { order.push_back(4); });
  loop.schedule(base + 10ms, [&] { order.push_back(2); });
  loop.schedule(base, [&] { order.push_back(1); });
  loop.schedule(base + 10ms, [&] { order.push_back(3); });
  runUntil(loop, [&] { return order.size() == 4; });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(EventLoopTest, CancelledTimerNeverRuns) {
  EventLoop loop;
  std::vector<int> ran;
  auto when = Clock::now() + 5ms;
  auto cancelled = loop.schedule(when, [&] { ran.push_back(1); });
  loop.schedule(when, [&] { ran.push_back(2); });
  loop.schedule(when + 5ms, [&] { ran.push_back(3); });
  loop.cancel(cancelled);
  EXPECT_FALSE(loop.scheduled(cancelled));
  runUntil(loop, [&] { return ran.size() >= 2; });
  loop.runOnce(Clock::now() + 20ms);
  EXPECT_EQ(ran, (std::vector<int>{2, 3}));
}

TEST(EventLoopTest, CallbackThatUnwatchesItselfIsNotCalledAgain) {
  EventLoop loop;
  ReadablePipe pipe;
  int calls = 0;
  EventLoop::WatchId id = 0;
  id = loop.watch(pipe.readEnd.get(), POLLIN, [&](short) {
    ++calls;
    loop.unwatch(id);  // the fd stays readable
  });
  loop.runOnce(Clock::now() + 50ms);
  loop.runOnce(Clock::now() + 20ms);
  EXPECT_EQ(calls, 1);
}

TEST(EventLoopTest, ThrowingCallbackLeavesTheLoopUsable) {
  EventLoop loop;
  ReadablePipe first;
  ReadablePipe second;
  int thrown = 0;
  int served = 0;
  bool timerRan = false;
  loop.watch(first.readEnd.get(), POLLIN, [&](short) {
    if (thrown++ == 0) throw std::runtime_error("handler ended the program");
    char byte;
    [[maybe_unused]] auto n = ::read(first.readEnd.get(), &byte, 1);
  });
  loop.watch(second.readEnd.get(), POLLIN, [&](short) {
    ++served;
    char byte;
    [[maybe_unused]] auto n = ::read(second.readEnd.get(), &byte, 1);
  });
  loop.schedule(Clock::now(), [&] { timerRan = true; });

  EXPECT_THROW(loop.runOnce(Clock::now() + 50ms), std::runtime_error);
  runUntil(loop, [&] { return served == 1 && timerRan && thrown == 2; });
  EXPECT_EQ(served, 1);
  EXPECT_TRUE(timerRan);
  EXPECT_EQ(thrown, 2);

  // A wait nested inside a callback still works after the throw.
  ReadablePipe third;
  bool nestedRan = false;
  loop.schedule(Clock::now(), [&] {
    loop.watch(third.readEnd.get(), POLLIN, [&](short) { nestedRan = true; });
    loop.runOnce(Clock::now() + 50ms);
  });
  runUntil(loop, [&] { return nestedRan; });
  EXPECT_TRUE(nestedRan);
}

TEST(EventLoopTest, ThrowingTimerLeavesTheOtherTimersScheduled) {
  EventLoop loop;
  bool laterRan = false;
  auto when = Clock::now();
  loop.schedule(when, [] { throw std::runtime_error("bell failed"); });
  loop.schedule(when, [&] { laterRan = true; });
  EXPECT_THROW(loop.runOnce(Clock::now() + 50ms), std::runtime_error);
  EXPECT_FALSE(laterRan);
  loop.pollNow();
  EXPECT_TRUE(laterRan);
}

// The renderer cancels and sets its frame timer from inside other callbacks,
// and more timers than the loop keeps room for may wait at once.
TEST(EventLoopTest, TimerCallbacksMaySetAndCancelTimers) {
  EventLoop loop;
  std::vector<int> ran;
  auto when = Clock::now();
  EventLoop::TimerId doomed = 0;
  loop.schedule(when, [&] {
    ran.push_back(1);
    loop.cancel(doomed);
    loop.schedule(when, [&] { ran.push_back(3); });  // already due: runs in this pass
    loop.schedule(Clock::now() + 5ms, [&] { ran.push_back(4); });
  });
  doomed = loop.schedule(when, [&] { ran.push_back(99); });
  loop.schedule(when, [&] { ran.push_back(2); });
  for (int i = 0; i < 20; ++i) loop.schedule(when + 1h + std::chrono::seconds(i), [&] { ran.push_back(99); });
  loop.pollNow();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(loop.scheduled(doomed));
  runUntil(loop, [&] { return ran.size() == 4; });
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
}

TEST(EventLoopTest, WatchWithNoEventsIsLeftOutOfThePoll) {
  EventLoop loop;
  ReadablePipe pipe;
  int calls = 0;
  auto id = loop.watch(pipe.readEnd.get(), POLLIN, [&](short) { ++calls; });
  loop.setEvents(id, 0);
  loop.runOnce(Clock::now() + 20ms);
  EXPECT_EQ(calls, 0);
  loop.setEvents(id, POLLIN);
  loop.runOnce(Clock::now() + 50ms);
  EXPECT_EQ(calls, 1);
}

// A reader and a writer of one fd (the serial line is both) each get only
// their own events.
TEST(EventLoopTest, TwoWatchesOnOneFdEachSeeTheirOwnEvents) {
  EventLoop loop;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
  UniqueFd mine(fds[0]);
  UniqueFd peer(fds[1]);
  int readable = 0;
  int writable = 0;
  auto reader = loop.watch(mine.get(), POLLIN, [&](short revents) { readable += (revents & POLLIN) != 0; });
  auto writer = loop.watch(mine.get(), POLLOUT, [&](short revents) {
    EXPECT_EQ(revents & POLLIN, 0);
    ++writable;
  });
  loop.pollNow();
  EXPECT_EQ(readable, 0);
  EXPECT_EQ(writable, 1);

  loop.unwatch(writer);
  ASSERT_EQ(::write(peer.get(), "x", 1), 1);
  runUntil(loop, [&] { return readable > 0; });
  EXPECT_EQ(readable, 1);
  EXPECT_EQ(writable, 1);
  loop.unwatch(reader);
}

TEST(EventLoopTest, EveryWatchOnOneFdIsServedHoweverManyThereAre) {
  EventLoop loop;
  ReadablePipe pipe;
  constexpr int kWatches = 7;
  std::vector<int> calls(kWatches, 0);
  std::vector<EventLoop::WatchId> ids;
  ids.reserve(kWatches);
  for (int i = 0; i < kWatches; ++i) {
    ids.push_back(
        loop.watch(pipe.readEnd.get(), POLLIN, [&calls, i](short) { ++calls[static_cast<std::size_t>(i)]; }));
  }
  loop.pollNow();
  EXPECT_EQ(calls, std::vector<int>(kWatches, 1));
  for (auto id : ids) loop.unwatch(id);
}

// A line whose reading is paused because the ring is full must not wake the
// program when it hangs up: it is out of the set until reading resumes.
TEST(EventLoopTest, APausedWatchIsNotWokenByAHangUp) {
  EventLoop loop;
  ReadablePipe pipe;
  int calls = 0;
  auto id = loop.watch(pipe.readEnd.get(), POLLIN, [&](short) { ++calls; });
  loop.setEvents(id, 0);
  pipe.writeEnd.reset();  // hang-up on the read end
  auto started = Clock::now();
  loop.runOnce(Clock::now() + 50ms);
  EXPECT_EQ(calls, 0);
  EXPECT_GE(Clock::now() - started, 40ms) << "the loop woke for a watch that wants nothing";
  loop.setEvents(id, POLLIN);
  loop.pollNow();
  EXPECT_EQ(calls, 1);
  loop.unwatch(id);
}

// An fd closed while watched and its number reused for a new watch must be
// polled anew (the kernel dropped the old one with the close).
TEST(EventLoopTest, AReusedFdNumberIsWatchedAfresh) {
  EventLoop loop;
  auto first = std::make_unique<ReadablePipe>();
  int oldFd = first->readEnd.get();
  int staleCalls = 0;
  auto stale = loop.watch(oldFd, POLLIN, [&](short) { ++staleCalls; });
  first.reset();
  loop.unwatch(stale);

  ReadablePipe second;
  int calls = 0;
  auto id = loop.watch(second.readEnd.get(), POLLIN, [&](short) { ++calls; });
  runUntil(loop, [&] { return calls > 0; });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(staleCalls, 0);
  loop.unwatch(id);
}

// Makes one system call fail with `error` for the rest of this process, as an
// old kernel (ENOSYS) or a hostile sandbox would.  For a forked child only.
void refuseSystemCall(long number, int error) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(number), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    std::fputs("cannot install a seccomp filter\n", stderr);
    std::_Exit(3);
  }
}

[[noreturn]] void endChild(bool passed, const char* what) {
  if (!passed) std::fputs(what, stderr);
  std::_Exit(passed ? 0 : 1);
}

// A kernel before 5.11 has no epoll_pwait2: the loop must still sleep until
// its timer is due and wake for a ready fd, not return at once in a spin.
TEST(EventLoopDeathTest, WithoutEpollPwait2TheLoopSleepsInEpollPwait) {
  EXPECT_EXIT(
      {
        EventLoop loop;
        refuseSystemCall(__NR_epoll_pwait2, ENOSYS);
        bool fired = false;
        auto started = Clock::now();
        loop.schedule(started + 30ms, [&] { fired = true; });
        int waits = 0;
        while (!fired && waits < 1000) {
          loop.waitForActivity();
          ++waits;
        }
        if (!fired || Clock::now() - started < 30ms) endChild(false, "the timer did not bound the sleep\n");
        // Rounded up to whole milliseconds: never woken before the deadline.
        if (waits > 2) endChild(false, "the loop spun instead of sleeping\n");
        ReadablePipe pipe;
        bool read = false;
        loop.watch(pipe.readEnd.get(), POLLIN, [&](short) { read = true; });
        loop.runOnce(Clock::now() + 5s);
        endChild(read, "a ready fd did not wake the loop\n");
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(EventLoopDeathTest, AnInterruptedWaitIsAWakeUpAndAnyOtherFailureEndsTheLoop) {
  struct Case {
    int error;
    bool throws;
  };
  for (Case c : {Case{EINTR, false}, Case{EPERM, true}, Case{EBADF, true}}) {
    SCOPED_TRACE(c.error);
    EXPECT_EXIT(
        {
          EventLoop loop;
          refuseSystemCall(__NR_epoll_pwait2, c.error);
          bool threw = false;
          try {
            loop.runOnce(Clock::now() + 10ms);
          } catch (const EventLoopFailure&) {
            threw = true;
          }
          endChild(threw == c.throws, threw ? "the wait threw\n" : "the wait went on\n");
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST(EventLoopDeathTest, AnFdTheKernelRefusesToWatchEndsTheLoop) {
  EXPECT_EXIT(
      {
        EventLoop loop;
        ReadablePipe pipe;
        refuseSystemCall(__NR_epoll_ctl, ENOMEM);
        bool threw = false;
        try {
          loop.watch(pipe.readEnd.get(), POLLIN, [](short) {});
        } catch (const EventLoopFailure&) {
          threw = true;
        }
        endChild(threw, "a refused watch went unnoticed\n");
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace sorvel
