/*
 * Checks the tick arithmetic on exact values, then the pause built on it, first with a clock the
 * test moves and then with the real event loop. timedWait() turns seconds into a number of tick
 * changes, runs the caller's boundary and waits on a TickSource, over and over until they have
 * passed. Without a check for pending events there is a boundary for each tick; with one, quiet
 * ticks are slept through together. The real-time tests lean on lower bounds, because a busy
 * machine can only lengthen a pause.
 */
#include "events/ticks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <string>
#include <vector>

#include "platform/fd.h"

namespace sorvel {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// The zero of the clock is also the start of tick 0, so a test can name an instant by its distance
// from zero.
TimePoint at(nanoseconds sinceZero) { return TimePoint(std::chrono::duration_cast<Duration>(sinceZero)); }

// The count is seconds * 1,193,180 / 65,536. Exact halves are rare: 8192 s is an eighth of 65,536
// s and gives 149,147.5, and 24576 s is three eighths. The two go in opposite directions, so plain
// half-up rounding would fail on the second.
TEST(TicksTest, SecondsBecomeTicksRoundedHalfToEven) {
  const struct {
    std::int32_t seconds;
    std::uint32_t ticks;
  } cases[] = {
      {0, 0},           {1, 18},  // 18.206...
      {2, 36},                    // 36.41...
      {3, 55},                    // 54.619... rounds up
      {8192, 149148},             // 149,147.5: up to the even neighbour
      {24576, 447442},            // 447,442.5: down to the even neighbour
      {86400, 1573040},           // 1,573,040.039...
  };
  for (const auto& c : cases) EXPECT_EQ(ticksForSeconds(c.seconds), c.ticks) << c.seconds << " s";
}

TEST(TicksTest, TickCountFollowsTheOldRateOnTheMonotonicClock) {
  EXPECT_EQ(tickCount(at(nanoseconds(0))), 0u);
  EXPECT_EQ(tickCount(at(seconds(1))), 18u);
  EXPECT_EQ(tickCount(at(seconds(65536))), 1193180u);            // exact: 65,536 s hold 1,193,180 ticks
  EXPECT_EQ(tickCount(at(seconds(65536) * 1000)), 1193180000u);  // far from zero, no overflow
}

// A start has to be rounded up to the clock's unit: tick 1 begins at about 54,925,493.2 ns, so its
// first whole nanosecond is 54,925,494, and one less still belongs to tick 0. Tick 59659 begins at
// exactly 3276.8 s, where rounding up must add nothing. For 1 << 36 the product of tick, 65,536
// and a billion no longer fits 64 bits.
TEST(TicksTest, TickStartIsTheFirstInstantOfItsTick) {
  for (std::uint64_t tick :
       {1ull, 2ull, 17ull, 18ull, 59658ull, 59659ull, 59660ull, 123456789ull, 1ull << 36}) {
    SCOPED_TRACE(tick);
    TimePoint start = tickStart(tick);
    EXPECT_EQ(tickCount(start), tick);
    EXPECT_EQ(tickCount(start - nanoseconds(1)), tick - 1);
  }
}

// A clock that moves only when waited on, or when a boundary spends time.
class FakeTicks : public TickSource {
 public:
  std::uint64_t currentTick() override { return now; }
  void waitForTickAfter(std::uint64_t tick) override {
    log += 'W';
    waitedFrom.push_back(tick);
    // Moves on from the tick passed in, not from `now`, so a caller passing a stale tick would
    // turn the clock back and show up in waitedFrom.
    now = tick + 1;
  }
  std::uint64_t now = 1000;
  std::string log;
  std::vector<std::uint64_t> waitedFrom;
};

TEST(TimedWaitTest, TwoSecondsAreThirtySixTickChangesEachAfterABoundary) {
  FakeTicks ticks;
  timedWait(2, ticks, [&] { ticks.log += 'B'; });
  std::string expected;
  // The boundary comes before each wait and none follows the last, hence 36 pairs that end in W.
  for (int i = 0; i < 36; ++i) expected += "BW";
  EXPECT_EQ(ticks.log, expected);
}

// Even an empty pause gives pending events one chance to be served.
TEST(TimedWaitTest, ZeroSecondsReturnsAfterOneBoundaryWithoutWaiting) {
  FakeTicks ticks;
  timedWait(0, ticks, [&] { ticks.log += 'B'; });
  EXPECT_EQ(ticks.log, "B");
}

TEST(TimedWaitTest, TimeSpentInAHandlerAtABoundaryIsNotCounted) {
  FakeTicks ticks;
  // The pause counts changes it waited for, not elapsed ticks. Each turn uses six ticks here, so a
  // pause aiming at the fixed end tick 1036 would stop after 6 turns instead of 36.
  timedWait(2, ticks, [&] { ticks.now += 5; });  // a handler running for five ticks
  ASSERT_EQ(ticks.waitedFrom.size(), 36u);
  // Each turn waits for the change after its own boundary: 1000+5, then +6 per turn.
  for (std::size_t i = 0; i < ticks.waitedFrom.size(); ++i) EXPECT_EQ(ticks.waitedFrom[i], 1005 + 6 * i);
}

TEST(TimedWaitTest, HandlerEndingTheProgramAtABoundaryEndsThePause) {
  FakeTicks ticks;
  int boundaries = 0;
  auto boundary = [&] {
    if (++boundaries == 3) endProgram();
  };
  EXPECT_THROW(timedWait(2, ticks, boundary), ProgramEnd);
  // The third boundary throws before its wait, so only two waits are logged; timedWait() lets the
  // exception through.
  EXPECT_EQ(ticks.log, "WW");
}

TEST(TimedWaitTest, SecondsOutsideOneDayRaiseIllegalCall) {
  for (std::int32_t seconds : {-1, 86401, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(seconds);
    FakeTicks ticks;
    try {
      timedWait(seconds, ticks, [&] { ticks.log += 'B'; });
      ADD_FAILURE() << "accepted";
    } catch (const RaisedError& e) {
      EXPECT_EQ(e.code, err::IllegalCall);
      EXPECT_EQ(e.location, loc::TimedWait);
    }
    // The range is checked before the first boundary, so a refused pause runs no handler and waits
    // for nothing.
    EXPECT_EQ(ticks.log, "");
  }
}

TEST(LoopTickSourceTest, WaitEndsOnTheNextTickAndServesTheLoopMeanwhile) {
  int fds[2];
  // O_NONBLOCK ends the callback's read loop once the pipe is empty. A blocking read would hang
  // there, because the write end stays open.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  EventLoop loop;
  int served = 0;
  loop.watch(readEnd.get(), POLLIN, [&](short) {
    char byte;
    while (::read(readEnd.get(), &byte, 1) == 1) ++served;
  });
  ASSERT_EQ(::write(writeEnd.get(), "k", 1), 1);  // a key arriving during the pause

  LoopTickSource ticks(loop);
  std::uint64_t before = ticks.currentTick();
  ticks.waitForTickAfter(before);
  EXPECT_GT(ticks.currentTick(), before);
  EXPECT_EQ(served, 1);
}

TEST(LoopTickSourceTest, OneSecondPauseLastsAtLeastSeventeenTickPeriods) {
  EventLoop loop;
  LoopTickSource ticks(loop);
  int boundaries = 0;
  auto started = Clock::now();
  timedWait(1, ticks, [&] { ++boundaries; });
  auto took = Clock::now() - started;
  EXPECT_EQ(boundaries, 18);
  // 18 changes, the first maybe at once: 17 whole periods of 65,536/1,193,180 s.
  EXPECT_GE(took, std::chrono::microseconds(17 * 54925));
  EXPECT_LT(took, seconds(30));  // only a bound against hanging
}

TEST(LoopTickSourceTest, AQuietPauseSleepsThroughItsTicksAndAnEventIsTakenWhenItComes) {
  EventLoop loop;
  LoopTickSource ticks(loop);
  bool pending = false;
  std::vector<Duration> boundaries;
  const TimePoint started = Clock::now();
  auto boundary = [&] {
    boundaries.push_back(Clock::now() - started);
    // If the event stayed pending, the pause would find it again at its next check and run further
    // boundaries.
    pending = false;  // the boundary takes the event
  };
  auto eventPending = [&] { return pending; };

  const std::uint64_t sleepsBefore = loop.sleeps();
  timedWait(1, ticks, boundary, eventPending);
  // The one boundary is the one at the start; the remaining ticks pass in the sleep.
  EXPECT_EQ(boundaries.size(), 1u) << "no boundary in a pause where nothing came";
  EXPECT_LE(loop.sleeps() - sleepsBefore, 3u) << "one sleep, not one per tick";
  EXPECT_GE(Clock::now() - started, std::chrono::microseconds(17 * 54925));

  boundaries.clear();
  const TimePoint second = Clock::now();
  loop.schedule(second + std::chrono::milliseconds(200), [&] { pending = true; });
  timedWait(1, ticks, boundary, eventPending);
  ASSERT_EQ(boundaries.size(), 2u);
  // The recorded times count from `started`, so the offset of the second pause is taken off. The
  // event comes at 200 ms and the whole pause lasts at least 933 ms, so 600 ms tells an early
  // boundary from one at the end.
  EXPECT_LT(boundaries[1] - (second - started), std::chrono::milliseconds(600)) << "taken when it came";
  EXPECT_GE(Clock::now() - second, std::chrono::microseconds(17 * 54925))
      << "the pause still lasts its ticks";
}

TEST(LoopTickSourceTest, APauseEndsAtTheBoundaryAfterWhatItWaitsForCame) {
  EventLoop loop;
  LoopTickSource ticks(loop);
  bool came = false;
  int boundaries = 0;
  const TimePoint started = Clock::now();
  loop.schedule(started + std::chrono::milliseconds(200), [&] { came = true; });
  // The first predicate breaks the sleep for a boundary, the second ends the pause. Both turn true
  // at about 200 ms, and the boundary still runs before the pause returns.
  timedWait(
      2, ticks, [&] { ++boundaries; }, [&] { return came; }, [&] { return came; });
  EXPECT_TRUE(came);
  EXPECT_EQ(boundaries, 2) << "the first, and the one after which it ended";
  // Well before the 35 tick periods the whole pause lasts at the least.
  EXPECT_LT(Clock::now() - started, std::chrono::microseconds(35 * 54925));
}

// A device back within the first tick of the pause must not wait for that
// tick to end: the wait returns without sleeping at all.
TEST(LoopTickSourceTest, AWaitWhoseEndHasComeDoesNotSleepOutItsFirstTick) {
  EventLoop loop;
  LoopTickSource ticks(loop);
  const std::uint64_t sleepsBefore = loop.sleeps();
  const std::uint64_t from = ticks.currentTick();
  ticks.waitForTicksAfter(
      from, 36, [] { return true; }, [] { return true; });
  EXPECT_EQ(loop.sleeps(), sleepsBefore);
}

TEST(TimedWaitTest, APauseWhoseEndNeverComesLastsItsTicks) {
  FakeTicks ticks;
  int boundaries = 0;
  // With no pending-event check the pause keeps one boundary per tick, and an end condition that
  // stays false must not shorten it: 2 s still give 36.
  timedWait(
      2, ticks, [&] { ++boundaries; }, nullptr, [] { return false; });
  EXPECT_EQ(boundaries, 36);
}

}  // namespace
}  // namespace sorvel
