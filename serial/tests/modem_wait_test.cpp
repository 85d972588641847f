/*
 * Tests the bounded wait for modem lines and the tick arithmetic in the same header.
 * waitForModemLines is driven by two callbacks, one that reads the line state and one that lets a
 * tick pass, so the tests count calls instead of sleeping. nextTickBoundary is tested as a pure
 * function of the time given.
 */
#include "serial/modem_wait.h"

#include <gtest/gtest.h>

#include <chrono>

#include "serial/settings.h"

namespace sorvel {
namespace {

using namespace std::chrono_literals;

struct ChecksCase {
  std::uint16_t openWait;
  unsigned checks;
};

class ModemWaitChecks : public ::testing::TestWithParam<ChecksCase> {};

TEST_P(ModemWaitChecks, AbsentLinesAreCheckedThatOftenOneTickApart) {
  const ChecksCase& c = GetParam();
  EXPECT_EQ(modemWaitChecks(c.openWait), c.checks);
  unsigned reads = 0;
  unsigned ticks = 0;
  // CTS alone never satisfies a mask of CTS and DSR, so the wait uses up its whole allowance of
  // checks.
  bool up = waitForModemLines(
      modem_status::Cts | modem_status::Dsr, c.openWait,
      [&] {
        ++reads;
        return modem_status::Cts;  // DSR never comes
      },
      [&] {
        // This fixes the order as check, then tick. Whether a tick also follows the last check is
        // left open.
        EXPECT_EQ(ticks, reads - 1) << "a tick passes after each check";
        ++ticks;
      });
  EXPECT_FALSE(up);
  EXPECT_EQ(reads, c.checks);
}

// The expected counts fit 2 * (openWait / 100) + 1 in integer division: 50 gives 1, 150 gives 3
// and 65535 gives 1311.
INSTANTIATE_TEST_SUITE_P(Waits, ModemWaitChecks,
                         ::testing::Values(ChecksCase{0, 1}, ChecksCase{49, 1}, ChecksCase{50, 1},
                                           ChecksCase{100, 3}, ChecksCase{150, 3}, ChecksCase{1000, 21},
                                           ChecksCase{2000, 41}, ChecksCase{65535, 1311}));

TEST(ModemWait, NoRequiredLineSucceedsAtOnce) {
  unsigned ticks = 0;
  EXPECT_TRUE(waitForModemLines(
      0, 1000, [] { return std::uint8_t{0}; }, [&] { ++ticks; }));
  EXPECT_EQ(ticks, 0u);
}

TEST(ModemWait, EndsAtTheCheckThatFindsAllLines) {
  unsigned reads = 0;
  unsigned ticks = 0;
  const std::uint8_t all = modem_status::Cts | modem_status::Dsr | modem_status::Dcd;
  // The first two reads return no lines and the third returns all of them, so two ticks pass, far
  // short of the 21 checks that 1000 allows.
  bool up = waitForModemLines(
      all, 1000, [&] { return ++reads < 3 ? std::uint8_t{0} : all; }, [&] { ++ticks; });
  EXPECT_TRUE(up);
  EXPECT_EQ(reads, 3u);
  EXPECT_EQ(ticks, 2u);
}

TEST(TickBoundary, NextBoundaryIsWithinOneTickAndStable) {
  // The exact tick is about 54,925,493.2 ns. Boundaries on whole nanoseconds therefore lie this
  // far apart or 1 ns more, hence the tolerance below.
  const auto tick = std::chrono::nanoseconds(54'925'493);  // 65536/1193180 s, rounded down
  // The values sit at zero, around the first boundary and at 80 years. The last is about 2.5e18
  // ns, which fits in 64 bits but would not after multiplication by 1193180.
  for (auto uptime :
       {0ns, 1ns, 54'925'493ns, 54'925'494ns, 3'600s + 0ns, 24h * 200 + 17ns, 24h * 365 * 80 + 5ns}) {
    TimePoint now(std::chrono::duration_cast<Duration>(uptime));
    TimePoint next = nextTickBoundary(now);
    EXPECT_GT(next, now) << uptime.count();
    EXPECT_LE(next - now, tick + 1ns) << uptime.count();
    // Just before the boundary is still the same tick; the boundary starts the next.
    EXPECT_EQ(nextTickBoundary(next - 1ns), next) << uptime.count();
    auto spacing = nextTickBoundary(next) - next;
    EXPECT_GE(spacing, tick) << uptime.count();
    EXPECT_LE(spacing, tick + 1ns) << uptime.count();
  }
}

}  // namespace
}  // namespace sorvel
