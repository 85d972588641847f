#pragma once
// The wait for the modem lines the settings require, at the open and before
// each byte written: (openWait div 50) OR 1 checks one tick apart.  Check and tick
// wait are handed in, so the count is testable and the wait runs on the event loop.

#include <cstdint>
#include <functional>

#include "platform/clock.h"

namespace sorvel {

// How many checks a wait of `openWait` ms makes: (openWait div 50) OR 1.
constexpr unsigned modemWaitChecks(std::uint16_t openWait) { return (openWait / 50u) | 1u; }

// True when every line in `required` came up within the checks.  `readStatus`
// gives the lines present (modem_status bits); `waitOneTick` returns when the
// tick count has changed.
bool waitForModemLines(std::uint8_t required, std::uint16_t openWait,
                       const std::function<std::uint8_t()>& readStatus,
                       const std::function<void()>& waitOneTick);

// The first tick boundary after `now`: the pause's ticks (events/ticks.h).
TimePoint nextTickBoundary(TimePoint now);

}  // namespace sorvel
