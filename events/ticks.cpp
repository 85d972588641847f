/*
 * Converts between monotonic time and clock ticks in whole-number arithmetic, and runs a pause
 * counted in those ticks. timedWait turns seconds into a tick budget, then alternates a boundary
 * with a wait on the tick source until the budget is spent or over() holds. LoopTickSource sleeps
 * in the event loop up to a deadline from tickStart and reads the tick back with tickCount, so the
 * rounding of the two must match.
 */
#include "events/ticks.h"

#include <algorithm>
#include <chrono>
#include <numeric>

#include "events/wait_points.h"
#include "platform/pc_timer.h"

namespace sorvel {

namespace {

// One tick is kTickDivisor / kTickClockHz s: kTicksPerPeriod ticks in every
// kNanosecondsPerPeriod ns, in lowest terms (59,659 ticks per
// 3,276,800,000,000 ns).  Splitting by the denominator keeps every product in
// 64 bits.
inline constexpr auto kTickClockHz = static_cast<std::uint64_t>(pc_timer::kTickClockHz);
inline constexpr auto kNanosecondsPerTickDivisor =
    static_cast<std::uint64_t>(pc_timer::kTickDivisor) * 1'000'000'000;
inline constexpr std::uint64_t kTickPeriodGcd = std::gcd(kNanosecondsPerTickDivisor, kTickClockHz);
inline constexpr std::uint64_t kTicksPerPeriod = kTickClockHz / kTickPeriodGcd;
inline constexpr std::uint64_t kNanosecondsPerPeriod = kNanosecondsPerTickDivisor / kTickPeriodGcd;
static_assert(kTicksPerPeriod == 59'659 && kNanosecondsPerPeriod == 3'276'800'000'000);

inline constexpr std::int64_t kTickRateNumerator = pc_timer::kTickClockHz;  // ticks per 65,536 s
inline constexpr std::int64_t kTickRateDenominator = pc_timer::kTickDivisor;
inline constexpr std::int32_t kLongestWaitSeconds = 86'400;

}  // namespace

std::uint64_t tickCount(TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  if (ns <= 0) return 0;
  auto n = static_cast<std::uint64_t>(ns);
  return n / kNanosecondsPerPeriod * kTicksPerPeriod +
         n % kNanosecondsPerPeriod * kTicksPerPeriod / kNanosecondsPerPeriod;
}

TimePoint tickStart(std::uint64_t tick) {
  std::uint64_t whole = tick / kTicksPerPeriod * kNanosecondsPerPeriod;
  // Rounded up, since a floor would land in the tick before: tick 1 begins at about 54,925,493.2
  // ns, and 54,925,494 is the first whole value that counts as 1.
  std::uint64_t part =
      (tick % kTicksPerPeriod * kNanosecondsPerPeriod + kTicksPerPeriod - 1) / kTicksPerPeriod;
  auto since = std::chrono::nanoseconds(static_cast<std::int64_t>(whole + part));
  return TimePoint(std::chrono::duration_cast<Duration>(since));
}

std::uint32_t ticksForSeconds(std::int32_t seconds) {
  std::int64_t scaled = std::int64_t{seconds} * kTickRateNumerator;
  std::int64_t ticks = scaled / kTickRateDenominator;
  std::int64_t twiceRest = 2 * (scaled % kTickRateDenominator);
  // 8,192 s is exactly 149,147.5 ticks and goes up to the even 149,148; 24,576 s is 447,442.5 and
  // stays at 447,442.
  bool roundsUp = twiceRest > kTickRateDenominator || (twiceRest == kTickRateDenominator && ticks % 2 == 1);
  return static_cast<std::uint32_t>(roundsUp ? ticks + 1 : ticks);
}

std::uint64_t LoopTickSource::currentTick() { return tickCount(Clock::now()); }

void LoopTickSource::waitForTickAfter(std::uint64_t tick) {
  // The loop may wake early for a key or a byte; sleep again until the tick has changed.
  while (currentTick() == tick) waitInPause(loop_, tickStart(tick + 1));
}

std::uint64_t LoopTickSource::waitForTicksAfter(std::uint64_t tick, std::uint32_t limit,
                                                const std::function<bool()>& eventPending,
                                                const std::function<bool()>& over) {
  // eventPending is not asked here: even with an event waiting, the call lasts until the first
  // tick change unless over() holds.
  while (currentTick() == tick) {
    if (over && over()) return tick;
    waitInPause(loop_, tickStart(tick + 1));
  }
  const TimePoint end = tickStart(tick + limit);
  while (!eventPending() && Clock::now() < end) waitInPause(loop_, end);
  return currentTick();
}

void timedWait(std::int32_t seconds, TickSource& ticks, const std::function<void()>& boundary,
               const std::function<bool()>& eventPending, const std::function<bool()>& over) {
  if (seconds < 0 || seconds > kLongestWaitSeconds) raiseError(err::IllegalCall, loc::TimedWait);
  std::uint32_t left = ticksForSeconds(seconds);
  for (;;) {
    boundary();
    // left is 0 here only for a pause of 0 seconds, which still gets its one boundary.
    if (left == 0 || (over && over())) return;
    const std::uint64_t from = ticks.currentTick();
    std::uint64_t passed = 1;
    // A wait cut short by over() can return the starting tick, a difference of 0, and a late wake
    // can overshoot. The clamp counts at least one tick and keeps the unsigned left from wrapping
    // below zero.
    if (eventPending) {
      passed =
          std::clamp<std::uint64_t>(ticks.waitForTicksAfter(from, left, eventPending, over) - from, 1, left);
    } else {
      ticks.waitForTickAfter(from);
    }
    left -= static_cast<std::uint32_t>(passed);
    if (left == 0) return;
  }
}

}  // namespace sorvel
