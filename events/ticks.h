#pragma once
// The clock tick of the pause: 1,193,180 / 65,536 ticks per second (the PC
// timer's figures, platform/pc_timer.h) counted on CLOCK_MONOTONIC, so the
// pause keeps the old tick rate while no clock setting can stretch or cut it.
// Waiting goes through the event loop, never a spin.

#include <cstdint>
#include <functional>

#include "events/error_locations.h"
#include "events/errors.h"
#include "events/event_loop.h"
#include "platform/clock.h"

namespace sorvel {

// The tick that `t` falls in, counted from the monotonic clock's zero.
std::uint64_t tickCount(TimePoint t);
// The first instant of `tick`: tickCount(tickStart(n)) == n.
TimePoint tickStart(std::uint64_t tick);
// seconds x 1,193,180 / 65,536 rounded to the nearest, a half to the even
// neighbour (2 s -> 36); for 0..86,400 seconds.
std::uint32_t ticksForSeconds(std::int32_t seconds);

class TickSource {
 public:
  virtual ~TickSource() = default;
  virtual std::uint64_t currentTick() = 0;
  // Returns once currentTick() differs from `tick`.
  virtual void waitForTickAfter(std::uint64_t tick) = 0;
  // Waits for the first change after `tick`, then on until `limit` changes
  // have passed or eventPending() holds; returns the tick now.  over(), when
  // given, cuts even the first tick short: what the wait was for has come.
  // A source that cannot sleep through several ticks waits for the first
  // one only.
  virtual std::uint64_t waitForTicksAfter(std::uint64_t tick, std::uint32_t limit,
                                          const std::function<bool()>& eventPending,
                                          const std::function<bool()>& over) {
    (void)limit;
    (void)eventPending;
    (void)over;
    waitForTickAfter(tick);
    return currentTick();
  }
};

// The real clock: sleeps in the event loop up to the next tick's start, at
// the pause's wait point (events/wait_points.h), so keys, serial data and
// signals keep arriving (and noting events) meanwhile.
class LoopTickSource : public TickSource {
 public:
  explicit LoopTickSource(EventLoop& loop) : loop_(loop) {}
  std::uint64_t currentTick() override;
  void waitForTickAfter(std::uint64_t tick) override;
  std::uint64_t waitForTicksAfter(std::uint64_t tick, std::uint32_t limit,
                                  const std::function<bool()>& eventPending,
                                  const std::function<bool()>& over) override;

 private:
  EventLoop& loop_;
};

// The pause: 5 outside 0..86,400 seconds.  A boundary before each turn, and
// each turn waits for the next tick change after its boundary, so time spent
// in a handler taken there is not counted.  With eventPending (some event a
// boundary would take), a turn sleeps on through the ticks in which none is
// pending, where a boundary would take nothing: a quiet pause is then one
// wake-up instead of one per tick, and an event is taken as soon as it comes.
// With `over`, the pause ends at the boundary after which it holds (what it
// waits for is known to be pending: eventPending must say so too).
void timedWait(std::int32_t seconds, TickSource& ticks, const std::function<void()>& boundary,
               const std::function<bool()>& eventPending = nullptr,
               const std::function<bool()>& over = nullptr);

}  // namespace sorvel
