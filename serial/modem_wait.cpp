#include "serial/modem_wait.h"

#include <chrono>

namespace sorvel {

bool waitForModemLines(std::uint8_t required, std::uint16_t openWait,
                       const std::function<std::uint8_t()>& readStatus,
                       const std::function<void()>& waitOneTick) {
  for (unsigned check = 0; check < modemWaitChecks(openWait); ++check) {
    if (required == 0 || (readStatus() & required) == required) return true;
    waitOneTick();
  }
  return false;
}

namespace {

// One tick is 65536/1193180 s = kTickNsNumerator / kTickNsDenominator ns.  The
// products are split so that nothing overflows for centuries of uptime.
constexpr std::int64_t kTickNsNumerator = 3'276'800'000'000;
constexpr std::int64_t kTickNsDenominator = 59'659;

std::int64_t ticksAt(std::int64_t ns) {
  return ns / kTickNsNumerator * kTickNsDenominator +
         ns % kTickNsNumerator * kTickNsDenominator / kTickNsNumerator;
}

// The first nanosecond at which the tick count is `tick`.
std::int64_t tickStart(std::int64_t tick) {
  std::int64_t whole = tick / kTickNsDenominator * kTickNsNumerator;
  std::int64_t part = tick % kTickNsDenominator * kTickNsNumerator;
  return whole + (part + kTickNsDenominator - 1) / kTickNsDenominator;
}

}  // namespace

TimePoint nextTickBoundary(TimePoint now) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  if (ns < 0) ns = 0;
  auto boundary = std::chrono::nanoseconds(tickStart(ticksAt(ns) + 1));
  return TimePoint(std::chrono::duration_cast<Duration>(boundary));
}

}  // namespace sorvel
