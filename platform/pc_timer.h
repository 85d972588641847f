#pragma once
// The PC timer's clock figures that the program's timing keeps: the pause's
// tick and the bell's tone length are both measured in them, so that each
// lasts as long as it always has.
//
// Two figures, on purpose.  The tick was always counted as 1,193,180 / 65,536
// per second, the rounded clock; the bell's tone was always timed on the
// oscillator itself, 1,193,182 Hz.  Writing one figure for both would move
// either the pause's ticks or the tone's end.

#include <cstdint>

namespace sorvel::pc_timer {

// The pause's tick: kTickClockHz / kTickDivisor ticks per second (2 s -> 36).
inline constexpr std::int64_t kTickClockHz = 1'193'180;
inline constexpr std::int64_t kTickDivisor = 65'536;

// The oscillator the bell's tone is counted on.
inline constexpr std::int64_t kOscillatorHz = 1'193'182;

}  // namespace sorvel::pc_timer
