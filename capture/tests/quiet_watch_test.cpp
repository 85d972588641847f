// --quiet-after: the period's forms, and the watch on a real event loop:
// quiet once after the period without a byte, active at the next byte, and
// nothing while the line is down.

#include "capture/quiet_watch.h"

#include <gtest/gtest.h>

#include <vector>

namespace sorvel {
namespace {

using namespace std::chrono;

TEST(QuietPeriod, TakesSecondsMinutesAndHoursFromASecondToAWeek) {
  struct Case {
    const char* text;
    std::optional<Duration> period;
  };
  const Case cases[] = {
      {"30s", seconds(30)},
      {"10m", minutes(10)},
      {"2h", hours(2)},
      {"45", seconds(45)},
      {"1s", seconds(1)},
      {"168h", hours(168)},
      {"169h", std::nullopt},
      {"0s", std::nullopt},
      {"0", std::nullopt},
      {"", std::nullopt},
      {"m", std::nullopt},
      {"10M", std::nullopt},
      {"1.5h", std::nullopt},
      {"-5s", std::nullopt},
      {"10 m", std::nullopt},
      {"5d", std::nullopt},
      {"99999999999999999999s", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseQuietPeriod(c.text), c.period);
  }
}

class QuietWatchTest : public ::testing::Test {
 protected:
  // Runs the loop until `reports` has `count` entries or ten seconds pass.
  bool runUntilReports(std::size_t count) {
    const TimePoint giveUp = Clock::now() + seconds(10);
    while (reports_.size() < count && Clock::now() < giveUp) loop_.runOnce(giveUp);
    return reports_.size() >= count;
  }

  EventLoop loop_;
  std::vector<bool> reports_;
  QuietWatch watch_{loop_, milliseconds(50), [this](bool quiet) { reports_.push_back(quiet); }};
};

TEST_F(QuietWatchTest, ReportsQuietOnceThenActiveAtTheNextByte) {
  watch_.start();
  ASSERT_TRUE(runUntilReports(1));
  EXPECT_EQ(reports_, std::vector<bool>{true});
  EXPECT_TRUE(watch_.quiet());
  // Quiet for good: no timer is left to wake the loop again.
  loop_.runOnce(Clock::now() + milliseconds(200));
  EXPECT_EQ(reports_.size(), 1u);

  watch_.onBytes();
  EXPECT_EQ(reports_, (std::vector<bool>{true, false}));
  EXPECT_FALSE(watch_.quiet());
  ASSERT_TRUE(runUntilReports(3)) << "quiet again after the period";
  EXPECT_EQ(reports_, (std::vector<bool>{true, false, true}));
}

TEST_F(QuietWatchTest, ALineThatIsDownIsNeverReported) {
  watch_.onBytes();  // before it is up
  watch_.start();
  watch_.stop();
  loop_.runOnce(Clock::now() + milliseconds(200));
  watch_.onBytes();
  EXPECT_TRUE(reports_.empty());
}

}  // namespace
}  // namespace sorvel
