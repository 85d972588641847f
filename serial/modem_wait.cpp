/*
 * Polls the status until the required lines are all up, with a tick wait after each failed check.
 */
#include "serial/modem_wait.h"

#include "events/ticks.h"

namespace sorvel {

bool waitForModemLines(std::uint8_t required, std::uint16_t openWait,
                       const std::function<std::uint8_t()>& readStatus,
                       const std::function<void()>& waitOneTick) {
  for (unsigned check = 0; check < modemWaitChecks(openWait); ++check) {
    if (required == 0 || (readStatus() & required) == required) return true;
    waitOneTick();
  }
  // The last failed check is followed by a tick wait too: openWait 100 gives 3 checks and 3 waits.
  return false;
}

TimePoint nextTickBoundary(TimePoint now) { return tickStart(tickCount(now) + 1); }

}  // namespace sorvel
