// The timing record: written with six digits of microseconds and any 64-bit
// offset, read back only in that form, the last whole record of a file's
// end, and the split of a timing text when bytes move to a new file.

#include "formats/timing_record.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace sorvel {
namespace {

using namespace std::chrono_literals;

constexpr Micros kSecond = 1'000'000;
// 2026-12-25T10:00:00Z
constexpr Micros kChristmasTen = 1'798'192'800 * kSecond;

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

TEST(TimingRecords, ParsesOnlyAnOffsetOneSpaceAndARecordTime) {
  const std::string time = "2026-12-25T10:00:00.000001Z";
  EXPECT_EQ(parseTimingRecord("0 " + time), (TimingRecord{0, kChristmasTen + 1}));
  EXPECT_EQ(parseTimingRecord("18446744073709551615 " + time), (TimingRecord{UINT64_MAX, kChristmasTen + 1}));
  const std::string bads[] = {
      "18446744073709551616 " + time,  // past 64 bits
      " 0 " + time,
      "0  " + time,
      "0\t" + time,
      "-1 " + time,
      "+1 " + time,
      "1a " + time,
      "12 " + time + "\r",  // a CR LF line end
      "12 " + time + " extra",
      "12 2026-12-25T10:00:00.000Z",
      "12",
      std::string(),
  };
  for (const std::string& bad : bads) {
    EXPECT_EQ(parseTimingRecord(bad), std::nullopt) << bad;
  }
}

TEST(TimingRecords, EveryRecordWrittenReadsBackAsItWas) {
  const TimingRecord records[] = {
      {0, 0},
      {1, kChristmasTen + 1},
      {4'294'967'296, kChristmasTen + 999'999},  // past 32 bits
      {UINT64_MAX, kChristmasTen - 1},
      {123, -1},  // a clock before 1970
  };
  for (const TimingRecord& record : records) {
    const std::string line = timingRecordLine(record);
    ASSERT_EQ(line.back(), '\n');
    EXPECT_EQ(parseTimingRecord(std::string_view(line).substr(0, line.size() - 1)), record) << line;
  }
  EXPECT_EQ(timingRecordLine({4'294'967'296, kChristmasTen + 7}), "4294967296 2026-12-25T10:00:00.000007Z\n");
}

}  // namespace
}  // namespace sorvel
