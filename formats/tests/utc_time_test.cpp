// UTC times in the forms both programs write and read: the timing record's,
// the milliseconds shown and journaled, and the forms a user gives.

#include "formats/utc_time.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

namespace sorvel {
namespace {

constexpr Micros kSecond = 1'000'000;
// 2026-12-25T10:00:00Z
constexpr Micros kChristmasTen = 1'798'192'800 * kSecond;

TEST(UtcTimes, ReadsTheRecordFormAndTheUsersForms) {
  struct Case {
    const char* text;
    std::optional<Micros> record;
    std::optional<Micros> instant;
  };
  const Case cases[] = {
      // A user may give the timing file's own form too.
      {"1970-01-01T00:00:00.000000Z", 0, 0},
      {"2026-12-25T10:00:00.123456Z", kChristmasTen + 123'456, kChristmasTen + 123'456},
      {"2026-12-25T10:00:00Z", std::nullopt, kChristmasTen},
      {"2026-12-25T10:00:00.123Z", std::nullopt, kChristmasTen + 123'000},
      {"2024-02-29T23:59:59.999999Z", 1'709'251'199 * kSecond + 999'999, 1'709'251'199 * kSecond + 999'999},
      {"1969-12-31T23:59:59.500000Z", -500'000, -500'000},
      // UTC written as +00:00, and a date alone (its midnight).
      {"2026-12-25T10:00:00+00:00", std::nullopt, kChristmasTen},
      {"2026-12-25T10:00:00.123456+00:00", std::nullopt, kChristmasTen + 123'456},
      {"2026-12-25T10:00:00.123+00:00", std::nullopt, kChristmasTen + 123'000},
      {"2026-12-25", std::nullopt, kChristmasTen - Micros{10} * 3600 * kSecond},
      {"2024-02-29", std::nullopt, 1'709'164'800 * kSecond},
      // Another offset is no UTC time; a date that is none.
      {"2026-12-25T10:00:00+02:00", std::nullopt, std::nullopt},
      {"2026-12-25T10:00:00-00:00", std::nullopt, std::nullopt},
      {"2026-12-25T10:00:00.123456+00:0", std::nullopt, std::nullopt},
      {"2025-02-29", std::nullopt, std::nullopt},
      {"2026-12-5", std::nullopt, std::nullopt},
      {"2026-12-25+00:00", std::nullopt, std::nullopt},
      // Not a time, or not one of the forms.
      {"2025-02-29T00:00:00Z", std::nullopt, std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt, std::nullopt},
      {"2026-12-25T24:00:00Z", std::nullopt, std::nullopt},
      {"2026-12-25T10:60:00Z", std::nullopt, std::nullopt},
      {"2026-12-25T10:00:60Z", std::nullopt, std::nullopt},
      {"2026-12-25 10:00:00Z", std::nullopt, std::nullopt},
      {"2026-12-25T10:00:00", std::nullopt, std::nullopt},
      {"2026-12-25T10:00:00.12Z", std::nullopt, std::nullopt},
      {"2026-12-25T10:00:00.1234Z", std::nullopt, std::nullopt},
      {"2026-12-25T10:00:00.12345Z", std::nullopt, std::nullopt},
      {"2026-12-25T10:00:0x.123456Z", std::nullopt, std::nullopt},
      {"2026-12-25t10:00:00Z", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseRecordTime(c.text), c.record) << c.text;
    EXPECT_EQ(parseInstant(c.text), c.instant) << c.text;
  }
}

TEST(UtcTimes, ShowsMillisecondsCutNotRounded) {
  const std::pair<Micros, const char*> cases[] = {
      {kChristmasTen + 123'999, "2026-12-25T10:00:00.123Z"},
      {kChristmasTen + 999'999, "2026-12-25T10:00:00.999Z"},
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {1'709'251'199 * kSecond, "2024-02-29T23:59:59.000Z"},
      {253'402'300'799 * kSecond, "9999-12-31T23:59:59.000Z"},
  };
  for (auto [time, text] : cases) EXPECT_EQ(formatMillis(time), text);
  // Shown and read back, every form meets.
  for (Micros t : {Micros{0}, kChristmasTen + 5'000, Micros{951'782'400} * kSecond}) {
    EXPECT_EQ(parseInstant(formatMillis(t)), t);
  }
}

TEST(UtcTimes, RecordTimesReadBackForEveryYearTheFormHolds) {
  const Micros cases[] = {
      0,
      -1,
      kChristmasTen + 999'999,
      Micros{4'102'444'800} * kSecond - 1,          // 2099-12-31T23:59:59.999999Z
      Micros{-62'167'219'200} * kSecond,            // 0000-01-01T00:00:00.000000Z
      Micros{253'402'300'799} * kSecond + 999'999,  // 9999-12-31T23:59:59.999999Z
  };
  for (Micros time : cases) EXPECT_EQ(parseRecordTime(formatRecordTime(time)), time) << time;
  EXPECT_EQ(formatRecordTime(Micros{-62'167'219'200} * kSecond), "0000-01-01T00:00:00.000000Z");
  // Past the year 9999 the text is written but is no record time.
  EXPECT_EQ(formatRecordTime(Micros{253'402'300'800} * kSecond), "10000-01-01T00:00:00.000000Z");
  EXPECT_EQ(parseRecordTime("10000-01-01T00:00:00.000000Z"), std::nullopt);
}

}  // namespace
}  // namespace sorvel
