#pragma once
// The program's one time base: CLOCK_MONOTONIC, which no clock setting moves.

#include <chrono>

namespace sorvel {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC on Linux
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

}  // namespace sorvel
