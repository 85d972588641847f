// Times and timing records: the text forms read and shown, the record
// parser, the bisection of a timing text (also after a clock step back and
// among lines that are no record), the time of each byte, and the splitting
// of a growing timing file.

#include "show/timing.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace sorvel::show {
namespace {

constexpr Micros kSecond = 1'000'000;
// 2026-12-25T10:00:00Z
constexpr Micros kChristmasTen = 1'798'192'800 * kSecond;

std::string recordLine(std::uint64_t offset, Micros time) { return timingRecordLine({offset, time}); }

// Records 100 bytes and one second apart from kChristmasTen on.
std::string evenRecords(int count) {
  std::string text;
  for (int i = 0; i < count; ++i)
    text += recordLine(100 * static_cast<std::uint64_t>(i), kChristmasTen + i * kSecond);
  return text;
}

TEST(TimingIndex, TakesOnlyCompleteLinesAndPassesOverOthers) {
  const std::string text = "garbage line\n" + recordLine(5, kChristmasTen) + "\n" +
                           recordLine(9, kChristmasTen + 1) +
                           "12 2026-12-25T10:00";  // the writer died mid-line
  TimingIndex index(text);
  EXPECT_EQ(index.size(), text.rfind('\n') + 1);
  std::vector<std::uint64_t> offsets;
  for (auto found = index.firstFrom(0); found; found = index.next(*found))
    offsets.push_back(found->record.offset);
  EXPECT_EQ(offsets, (std::vector<std::uint64_t>{5, 9}));
  // From the middle of a line, the next line is the first.
  EXPECT_EQ(index.firstFrom(15)->record.offset, 9u);
  EXPECT_EQ(TimingIndex("7 2026-12-25T10:00:00.000000Z").firstFrom(0), std::nullopt);
}

TEST(TimingIndex, BisectionFindsTheFirstRecordReachingATime) {
  const std::string text = evenRecords(1000);
  TimingIndex index(text);
  struct Case {
    Micros time;
    std::optional<std::uint64_t> offset;
  };
  const Case cases[] = {
      {kChristmasTen - kSecond, 0},                       // before all: the first
      {kChristmasTen, 0},                                 // exactly the first
      {kChristmasTen + 1, 100},                           // just after: the next
      {kChristmasTen + 500 * kSecond, 50'000},            // exactly one
      {kChristmasTen + 500 * kSecond - 1, 50'000},        // just before one
      {kChristmasTen + 999 * kSecond, 99'900},            // the last
      {kChristmasTen + 999 * kSecond + 1, std::nullopt},  // after all
  };
  for (const Case& c : cases) {
    auto found = index.firstReaching(c.time);
    ASSERT_EQ(found.has_value(), c.offset.has_value()) << c.time;
    if (found) {
      EXPECT_EQ(found->record.offset, *c.offset) << c.time;
    }
  }
  // From a later record on, an earlier match is not taken.
  auto from = index.firstReaching(kChristmasTen + 700 * kSecond);
  EXPECT_EQ(index.firstReaching(kChristmasTen, from->lineStart)->record.offset, 70'000u);
}

TEST(TimingIndex, BisectionAmongLinesThatAreNoRecord) {
  std::string text;
  for (int i = 0; i < 200; ++i) {
    text += recordLine(10 * static_cast<std::uint64_t>(i), kChristmasTen + i * kSecond);
    if (i % 3 == 0) text += "a line that is no record at all, and rather long for one\n";
    if (i % 7 == 0) text += "\n";
  }
  TimingIndex index(text);
  for (int i : {0, 1, 2, 3, 50, 99, 150, 199}) {
    EXPECT_EQ(index.firstReaching(kChristmasTen + i * kSecond)->record.offset, 10u * i) << i;
    EXPECT_EQ(index.firstReaching(kChristmasTen + i * kSecond - 1)->record.offset, 10u * i) << i;
  }
}

TEST(TimingIndex, AfterAClockStepBackTheFoundRecordStillCrossesTheTime) {
  // Ten minutes of records, then the clock set back five minutes, then on.
  std::string text;
  std::vector<Micros> times;
  times.reserve(1200);
  for (int i = 0; i < 600; ++i) times.push_back(kChristmasTen + i * kSecond);
  for (int i = 0; i < 600; ++i) times.push_back(kChristmasTen + (300 + i) * kSecond);
  for (std::size_t i = 0; i < times.size(); ++i) text += recordLine(10 * i, times[i]);
  TimingIndex index(text);
  for (int target : {0, 100, 299, 300, 450, 599, 600, 700, 899}) {
    const Micros time = kChristmasTen + target * kSecond;
    auto found = index.firstReaching(time);
    ASSERT_TRUE(found) << target;
    const std::size_t at = found->record.offset / 10;
    EXPECT_GE(times[at], time) << target;
    if (at > 0) {
      EXPECT_LT(times[at - 1], time) << target;
    }
  }
}

// A fall (an offset smaller than the one before) starts a series; only the
// last one times the file, and a bisection is not taken across a fall.
TEST(TimingIndex, OnlyTheSeriesAfterTheLastFallTimesTheFile) {
  struct Case {
    const char* name;
    std::vector<TimingRecord> records;
    std::optional<std::uint64_t> lastStart;  // the index of the last series' first record
  };
  const Micros t = kChristmasTen;
  std::vector<TimingRecord> longEarlier;
  longEarlier.reserve(52);
  for (int i = 0; i < 50; ++i)
    longEarlier.push_back({static_cast<std::uint64_t>(i) * 10, t + 100 * kSecond + i});
  longEarlier.push_back({0, t});
  longEarlier.push_back({20, t + kSecond});
  const Case cases[] = {
      {"no records", {}, std::nullopt},
      {"no fall", {{0, t}, {5, t + 1}, {5, t + 2}, {9, t + 3}}, 0},
      {"one fall", {{0, t + 9}, {50, t + 10}, {0, t}, {20, t + 1}}, 2},
      {"two falls", {{0, t}, {50, t}, {10, t}, {60, t}, {5, t}}, 4},
      {"a fall to a later offset than the first", {{0, t}, {50, t}, {30, t}}, 2},
      {"a long earlier series", longEarlier, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    for (const TimingRecord& record : c.records) text += recordLine(record.offset, record.time);
    TimingIndex index(text);
    const std::optional<FoundRecord> start = index.lastSeriesStart();
    ASSERT_EQ(start.has_value(), c.lastStart.has_value());
    if (start) {
      EXPECT_EQ(start->record, c.records[*c.lastStart]);
    }
  }
  TimingIndex index([&] {
    std::string text;
    for (const TimingRecord& record : longEarlier) text += recordLine(record.offset, record.time);
    return text;
  }());
  // The whole file's bisection lands in the earlier series; the last
  // series' own records answer.
  EXPECT_EQ(index.firstReachingInLastSeries(t + 100 * kSecond), std::nullopt);
  ASSERT_TRUE(index.firstReachingInLastSeries(t + 1).has_value());
  EXPECT_EQ(index.firstReachingInLastSeries(t + 1)->record, (TimingRecord{20, t + kSecond}));
  EXPECT_EQ(index.firstReachingInLastSeries(t)->record, (TimingRecord{0, t}));
}

TEST(QueuedRecords, AFallDropsTheRecordsOfTheEarlierSeries) {
  QueuedRecords records;
  records.pushInSeries({0, 1});
  records.pushInSeries({50, 2});
  records.pushInSeries({50, 3});  // the same offset again is no fall
  records.pop();
  records.pushInSeries({10, 4});
  records.pushInSeries({60, 5});
  EXPECT_EQ(records.peek(), (TimingRecord{10, 4}));
  records.pop();
  EXPECT_EQ(records.peek(), (TimingRecord{60, 5}));
  records.clear();
  records.pushInSeries({0, 6});  // after a clear, a record starts afresh
  EXPECT_EQ(records.peek(), (TimingRecord{0, 6}));
}

TEST(SegmentWalk, EachByteHasTheTimeOfTheLastRecordAtOrBeforeIt) {
  // Bytes 0..4 have no record; records at 5, 5 (the later wins), 8, and 30
  // (past the walk's end).
  const std::string text = recordLine(5, 1) + recordLine(5, 2) + recordLine(8, 3) + recordLine(30, 4);
  TimingIndex index(text);
  IndexRecords records(index, index.firstFrom(0));
  SegmentWalk walk;
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::optional<Micros>>> runs;
  auto take = [&](std::uint64_t begin, std::uint64_t end, std::optional<Micros> time) {
    runs.emplace_back(begin, end, time);
  };
  // Walked in pieces, as chunks of a file are read.
  walk.walk(records, 0, 7, take);
  walk.walk(records, 7, 20, take);
  using Run = std::tuple<std::uint64_t, std::uint64_t, std::optional<Micros>>;
  EXPECT_EQ(runs, (std::vector<Run>{{0, 5, std::nullopt}, {5, 7, 2}, {7, 8, 2}, {8, 20, 3}}));
  EXPECT_EQ(walk.time(), 3);
  EXPECT_EQ(records.peek(), (TimingRecord{30, 4}));
}

TEST(SegmentWalk, ARecordBehindTheWalkTakesEffectAtOnce) {
  QueuedRecords records;
  records.push({10, 1});
  records.push({4, 2});  // offsets out of order: a damaged file
  SegmentWalk walk;
  std::vector<std::pair<std::uint64_t, std::optional<Micros>>> starts;
  walk.walk(records, 0, 20, [&](std::uint64_t begin, std::uint64_t, std::optional<Micros> time) {
    starts.emplace_back(begin, time);
  });
  EXPECT_EQ(starts,
            (std::vector<std::pair<std::uint64_t, std::optional<Micros>>>{{0, std::nullopt}, {10, 2}}));
}

TEST(RecordStream, TakesALineOnceItsLfHasArrived) {
  const std::string whole = recordLine(1, 10) + "noise\n" + recordLine(2, 20) + recordLine(3, 30);
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{29}, whole.size()}) {
    RecordStream stream;
    std::vector<TimingRecord> taken;
    for (std::size_t at = 0; at < whole.size(); at += piece) {
      stream.feed(std::string_view(whole).substr(at, piece),
                  [&](const TimingRecord& r) { taken.push_back(r); });
    }
    EXPECT_EQ(taken, (std::vector<TimingRecord>{{1, 10}, {2, 20}, {3, 30}})) << piece;
  }
  // A line without end is dropped, and the one after it is read.
  RecordStream stream;
  std::vector<TimingRecord> taken;
  auto take = [&](const TimingRecord& r) { taken.push_back(r); };
  stream.feed(std::string(300, '7'), take);
  stream.feed(" 2026-12-25T10:00:00.000000Z\n", take);
  stream.feed(recordLine(4, 40), take);
  EXPECT_EQ(taken, (std::vector<TimingRecord>{{4, 40}}));
}

}  // namespace
}  // namespace sorvel::show
