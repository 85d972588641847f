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

TEST(TimingRecord, OffsetThenUtcTimeWithSixDigitsOfMicroseconds) {
  using std::chrono::system_clock;
  // 2026-12-25T10:00:00Z is 1798192800 s after the epoch.
  const system_clock::time_point base{std::chrono::seconds(1798192800)};
  struct Case {
    system_clock::time_point when;
    std::uint64_t offset;
    const char* text;
  };
  const Case cases[] = {
      {base, 0, "0 2026-12-25T10:00:00.000000Z\n"},
      {base + 7us, 42, "42 2026-12-25T10:00:00.000007Z\n"},
      {base + 999999us, 1, "1 2026-12-25T10:00:00.999999Z\n"},
      // Nanoseconds are cut, never rounded into the next second.
      {base + 59s + 999999999ns, 18446744073709551615u, "18446744073709551615 2026-12-25T10:00:59.999999Z\n"},
      {system_clock::time_point{}, 5, "5 1970-01-01T00:00:00.000000Z\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(timingRecord(c.offset, c.when), c.text);
}

}  // namespace
}  // namespace sorvel

namespace sorvel {
namespace {

// An archive timed at 0, 100 and 300 whose bytes from 150 on move ahead of a
// file of its own timed at 0 and 20, the archive 400 bytes long.
TEST(TimingRecord, TheLastWholeRecordsOffsetIsFoundAtTheEnd) {
  struct Case {
    std::string_view tail;
    std::optional<std::uint64_t> offset;
  };
  constexpr std::string_view kTwo = "0 2026-12-25T10:00:00.000000Z\n1234 2026-12-25T10:00:01.000000Z\n";
  for (const Case& c : std::initializer_list<Case>{
           {kTwo, 1234},
           {"34 2026-12-25T10:00:01.000000Z\n", 34},          // the tail begins inside a record
           {"0 2026-12-25T10:00:00.000000Z\n77 2026-12", 0},  // the last record cut short
           {"", std::nullopt},
           {"12 2026", std::nullopt},
           {"x 2026-12-25T10:00:00.000000Z\n", std::nullopt},
           {" 2026-12-25T10:00:00.000000Z\n", std::nullopt},
       }) {
    EXPECT_EQ(lastRecordOffset(c.tail), c.offset) << c.tail;
  }
}

TEST(TimingSplit, TheArchiveKeepsItsHeadAndTheNewFileStartsTimedAtZero) {
  const std::string archived = "0 T0\n100 T1\n300 T3\n";
  const TimingSplit mid = splitTiming(archived, 150, 400, "0 T4\n20 T5\n");
  EXPECT_EQ(mid.kept, "0 T0\n100 T1\n");
  EXPECT_EQ(mid.moved, "0 T1\n150 T3\n250 T4\n270 T5\n") << "the record in force at 150 times its byte";
  const TimingSplit onRecord = splitTiming(archived, 300, 400, "");
  EXPECT_EQ(onRecord.kept, "0 T0\n100 T1\n");
  EXPECT_EQ(onRecord.moved, "0 T3\n");
  const TimingSplit pastLast = splitTiming(archived, 350, 400, "0 T4\n");
  EXPECT_EQ(pastLast.moved, "0 T3\n50 T4\n");
  const TimingSplit torn = splitTiming("0 T0\n100 T1\n30", 50, 400, "");
  EXPECT_EQ(torn.kept, "0 T0\n");
  EXPECT_EQ(torn.moved, "0 T0\n50 T1\n") << "a torn last record is left out";
}

}  // namespace
}  // namespace sorvel
