// The timing rule on a fake clock: each case is a run of written bytes, each
// either the first byte of a read at a time in microseconds or a byte in the
// middle of a read, with the records the rule must give.

#include "capture/timing_record.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace sorvel {
namespace {

using namespace std::chrono_literals;

// One step of a case: a byte that began a read at `atMicros`, a byte in the
// middle of a read (kMid), or the start of a new file (kNewFile).
constexpr long kMid = -1;
constexpr long kNewFile = -2;

struct RuleCase {
  const char* name;
  std::vector<long> steps;
  std::string records;  // one letter per byte: R record, . none
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class TimingRuleTable : public ::testing::TestWithParam<RuleCase> {};

TEST_P(TimingRuleTable, RecordsWhereTheRuleSays) {
  TimingRule rule;
  std::string got;
  for (long step : GetParam().steps) {
    if (step == kNewFile) {
      rule.startFile();
      continue;
    }
    const std::optional<TimePoint> readStart =
        step == kMid ? std::nullopt : std::optional<TimePoint>(TimePoint(std::chrono::microseconds(step)));
    got += rule.recordFor(readStart) ? 'R' : '.';
  }
  EXPECT_EQ(got, GetParam().records);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TimingRuleTable,
    ::testing::Values(
        RuleCase{"the first byte of a pass", {1000, kMid, kMid}, "R.."},
        RuleCase{"a first byte in the middle of a read at a pass start", {kMid, kMid}, "R."},
        RuleCase{"reads 2 ms apart or more each get one", {0, 2000, kMid, 4500, 10000}, "RR.RR"},
        RuleCase{"a read just under 2 ms after the one before gets none", {0, 1999, 3998}, "R.."},
        RuleCase{"a gap's record starts the 100 ms count again", {0, 1000, 2000, 5000, 6000, 7000}, "R..R.."},
        RuleCase{"a new file's first byte, in the middle of a read",
                 {0, 1000, kNewFile, kMid, kMid, 1500},
                 "R.R.."},
        RuleCase{"a new file's first byte that begins a read", {0, 1000, kNewFile, 1500, 2000}, "R.R."},
        RuleCase{"only the first byte of a read, never two in one read",
                 {0, kMid, kMid, 5000, kMid, kMid},
                 "R..R.."}));

// A continuous stream, a read every `spacing`: gaps never reach 2 ms, so the
// records are those of the 100 ms rule, each on the first read at least
// 100 ms after the record before.
TEST(TimingRule, AContinuousStreamGetsTheFirstReadEvery100Ms) {
  struct Case {
    std::chrono::microseconds spacing;
    std::vector<long> recordedAtMs;
  };
  const Case cases[] = {
      {1000us, {0, 100, 200, 300, 400}},
      {1500us, {0, 100, 201, 301, 402}},  // in whole milliseconds, cut: 100.5 shows as 100
      {1999us, {0, 101, 203, 305, 407}},
  };
  for (const Case& c : cases) {
    TimingRule rule;
    std::vector<long> recorded;
    for (auto at = 0us; at < 500ms; at += c.spacing) {
      if (rule.recordFor(TimePoint(at))) recorded.push_back(static_cast<long>(at.count() / 1000));
    }
    EXPECT_EQ(recorded, c.recordedAtMs) << "reads every " << c.spacing.count() << " us";
  }
}

// A new file that begins in the middle of a read, 50 ms into a continuous
// stream: its first byte's record is that read's, and the 100 ms count
// starts again from it.
TEST(TimingRule, ANewFileInTheMiddleOfAReadStartsThe100MsCountAgain) {
  TimingRule rule;
  std::vector<long> recorded;
  for (auto at = 0us; at < 400ms; at += 1000us) {
    if (rule.recordFor(TimePoint(at))) recorded.push_back(static_cast<long>(at.count() / 1000));
    if (at == 50ms) {
      rule.startFile();
      if (rule.recordFor(std::nullopt)) recorded.push_back(-50);  // the new file's first byte
    }
  }
  EXPECT_EQ(recorded, (std::vector<long>{0, -50, 150, 250, 350}));
}

}  // namespace
}  // namespace sorvel
