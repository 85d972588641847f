/*
 * Checks the rules for cutting and keeping archives, from the texts a user gives to the names and
 * lists that follow from them. Rotation and limit texts are parsed, clock times are rounded to
 * period starts and boundaries, the next archive name is picked from those that exist, and the
 * archives to remove are chosen by age, count and size. Times, names and sizes are passed in as
 * plain values, so no test here needs a real archive or the current time. Most tests run a table
 * of cases, and none shares state with another.
 */
#include "capture/rotation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace sorvel {
namespace {

using namespace std::chrono_literals;
using Kind = RotationRule::Kind;

TEST(RotationRule, SizesInBytesOrPowersOf1024AndTheTwoClocks) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> size;  // nullopt: refused, or a clock rule below
    std::optional<Kind> kind;
  };
  // The largest size taken here is 8589934592G, which is 2^33 times 2^30, or 2^63. One G more is
  // refused, although it would still fit in 64 unsigned bits. The clock rules carry a size of 0.
  const Case cases[] = {
      {"1", 1, Kind::Size},
      {"1000", 1000, Kind::Size},
      {"4K", 4096, Kind::Size},
      {"4k", 4096, Kind::Size},
      {"10M", 10ull << 20, Kind::Size},
      {"2G", 2ull << 30, Kind::Size},
      {"8589934592G", 1ull << 63, Kind::Size},
      {"daily", 0, Kind::Daily},
      {"hourly", 0, Kind::Hourly},
      {"0", std::nullopt, std::nullopt},
      {"0K", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"K", std::nullopt, std::nullopt},
      {"-5", std::nullopt, std::nullopt},
      {"1.5M", std::nullopt, std::nullopt},
      {"10 M", std::nullopt, std::nullopt},
      {"10MB", std::nullopt, std::nullopt},
      {"1T", std::nullopt, std::nullopt},
      {"8589934593G", std::nullopt, std::nullopt},
      {"99999999999999999999", std::nullopt, std::nullopt},
      {"Daily", std::nullopt, std::nullopt},
      {"weekly", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<RotationRule> rule = parseRotation(c.text);
    // Must stop the test on a mismatch, since the lines below read the rule and the expected
    // values without a further check.
    ASSERT_EQ(rule.has_value(), c.kind.has_value()) << c.text;
    if (!rule) continue;
    EXPECT_EQ(rule->kind, *c.kind) << c.text;
    EXPECT_EQ(rule->size, *c.size) << c.text;
  }
}

TEST(RotationRule, TheClockBoundariesAreUtcHoursAndDays) {
  const WallClock::time_point base{std::chrono::seconds(1798192800)};  // 2026-12-25T10:00:00Z
  EXPECT_EQ(archiveStamp(nextBoundary(Kind::Hourly, base)), "20261225T110000Z") << "exactly on one: the next";
  EXPECT_EQ(archiveStamp(nextBoundary(Kind::Hourly, base + 59min + 59s)), "20261225T110000Z");
  EXPECT_EQ(archiveStamp(nextBoundary(Kind::Daily, base)), "20261226T000000Z");
  // 10:00 plus 14 hours is midnight itself, the start of the 26th, so the next boundary is a full
  // day on. One minute earlier, in the next check, it is still that midnight.
  EXPECT_EQ(archiveStamp(nextBoundary(Kind::Daily, base + 14h)), "20261227T000000Z");
  EXPECT_EQ(archiveStamp(nextBoundary(Kind::Daily, base + 13h + 59min)), "20261226T000000Z");
}

TEST(ArchiveNames, TheNextNameComesAfterEveryExistingOne) {
  const std::string now = "20261225T100005Z";
  // An archive name is a stamp and a sequence number within it; 1 is the first of its stamp.
  struct Case {
    const char* name;
    std::vector<ArchiveName> existing;
    ArchiveName next;
  };
  // The next name follows the newest existing one. If that is older than now, the result is now
  // with 1; if it has the same or a later stamp, its stamp is kept and the sequence goes up by
  // one. With the clock back at 10:00:05 and an archive of 11:00:00, the result is 11:00:00 with
  // 2. When the sequence is at its 64-bit maximum, the stamp moves on by one second and the
  // sequence starts again at 1.
  const Case cases[] = {
      {"no archive yet", {}, {now, 1}},
      {"older archives only", {{"20261225T100004Z", 1}, {"20261225T100004Z", 2}}, {now, 1}},
      {"one in this second", {{now, 1}}, {now, 2}},
      {"two in this second", {{now, 1}, {now, 2}}, {now, 3}},
      // --keep removed the bare one: the next still sorts after the newest.
      {"the bare one removed", {{now, 2}}, {now, 3}},
      {"listed out of order", {{now, 3}, {now, 1}, {"20261225T100001Z", 9}}, {now, 4}},
      {"the clock went back", {{"20261225T110000Z", 1}}, {"20261225T110000Z", 2}},
      // Past 32 bits the count goes on; it never wraps onto the bare name.
      {"past 32 bits", {{now, 1}, {now, 4294967295u}}, {now, 4294967296u}},
      {"every sequence of the second taken", {{now, 1}, {now, UINT64_MAX}}, {"20261225T100006Z", 1}},
      {"every sequence of the last second of a year",
       {{"20261231T235959Z", UINT64_MAX}},
       {"20270101T000000Z", 1}},
      // A name far past what a clock reading holds is still counted on from.
      {"every sequence of a second of the year 9999",
       {{"99990101T000000Z", UINT64_MAX}},
       {"99990101T000001Z", 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(nextArchiveName(c.existing, now), c.next) << c.name;
}

// Daily and hourly archives are named for the start of the period they hold,
// whatever else exists; a second archive of one period takes -2.
TEST(ArchiveNames, ClockArchivesAreNamedForTheirPeriod) {
  const std::string nine = "20261225T090000Z";
  EXPECT_EQ(nextArchiveNameInPeriod({}, nine), (ArchiveName{nine, 1}));
  EXPECT_EQ(nextArchiveNameInPeriod({{"20261225T100000Z", 1}}, nine), (ArchiveName{nine, 1}))
      << "a later period's archive (the clock went back) does not rename this one";
  // Just the archives with the period's own stamp count: 09:00 has one, so the next is 2, and the
  // 3 of 10:00 plays no part.
  EXPECT_EQ(nextArchiveNameInPeriod({{nine, 1}, {"20261225T100000Z", 3}}, nine), (ArchiveName{nine, 2}));
  const WallClock::time_point at{std::chrono::seconds(1798192800) - 1h + 59min + 12s};  // 09:59:12Z
  // The start is found by rounding down, where nextBoundary goes up: 09:59:12 belongs to the hour
  // of 09:00 and to the day that began at midnight.
  EXPECT_EQ(archiveStamp(periodStart(Kind::Hourly, at)), nine);
  EXPECT_EQ(archiveStamp(periodStart(Kind::Daily, at)), "20261225T000000Z");
  EXPECT_EQ(rotationReason(Kind::Hourly), "hourly");
  EXPECT_EQ(rotationReason(Kind::Daily), "daily");
  EXPECT_EQ(rotationReason(Kind::Size), "size");
}

TEST(RetentionLimits, AgesNeedTheirUnitAndSizesTheirSuffix) {
  EXPECT_EQ(parseAge("30d"), std::chrono::seconds(30 * 86400));
  EXPECT_EQ(parseAge("12h"), std::chrono::seconds(12 * 3600));
  EXPECT_EQ(parseAge("90m"), std::chrono::seconds(90 * 60));
  EXPECT_EQ(parseAge("45s"), std::chrono::seconds(45));
  EXPECT_EQ(parseAge("36500d"), std::chrono::seconds(36500LL * 86400));
  // A bare number is refused here, as are zero, signs, fractions, blanks and capital units. The
  // upper limit lies between 36500 and 36700 days.
  for (const char* bad :
       {"", "d", "30", "0d", "-1d", "1.5d", "30D", "30w", "1 d", "36700d", "999999999999999s"}) {
    EXPECT_EQ(parseAge(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(parseByteSize("500M"), 500ull << 20);
  EXPECT_EQ(parseByteSize("0"), std::nullopt);
}

// Oldest first: every archive past the age, then the oldest while more than
// the count remain, then while the rest take more than the size.
TEST(RetentionLimits, TheOldestGoWhileALimitIsPassed) {
  const WallClock::time_point now{std::chrono::seconds(1798192800)};
  // The age is given apart from the stamp and turned into a time before now. The list below keeps
  // the two in step: now is 10:00, so the 07:00 archive is 3h old.
  auto archive = [&](const char* stamp, std::uint64_t bytes, std::chrono::seconds age) {
    return KeptArchive{ArchiveName{stamp, 1}, bytes, now - age};
  };
  const std::vector<KeptArchive> archives{
      archive("20261225T070000Z", 100, 3h), archive("20261225T080000Z", 100, 2h),
      archive("20261225T090000Z", 100, 1h), archive("20261225T060000Z", 100, 4h),  // listed out of order
  };
  using R = ExpiryReason;
  auto expiry = [](const char* stamp, R reason) { return Expiry{ArchiveName{stamp, 1}, reason}; };
  struct Case {
    const char* name;
    RetentionRule rule;
    std::vector<Expiry> expired;
  };
  // The archives take 400 bytes in all. A size of 250 removes two: 400, 300, then 200, which fits.
  // Ages and sizes that are just met expire nothing. In the last case the count of 3 takes the
  // oldest, and the 300 bytes left shrink to 200 and then 100 before they fit in 150, so each
  // archive has the reason of the limit that removed it.
  const Case cases[] = {
      {"no limit", {}, {}},
      {"count", {.count = 2}, {expiry("20261225T060000Z", R::Count), expiry("20261225T070000Z", R::Count)}},
      {"size: 250 bytes keep two",
       {.size = 250},
       {expiry("20261225T060000Z", R::Size), expiry("20261225T070000Z", R::Size)}},
      {"size exactly met keeps all", {.size = 400}, {}},
      {"age: older than 2h30m",
       {.age = std::chrono::seconds(9000)},
       {expiry("20261225T060000Z", R::Age), expiry("20261225T070000Z", R::Age)}},
      {"age exactly met stays",
       {.age = 2h},
       {expiry("20261225T060000Z", R::Age), expiry("20261225T070000Z", R::Age)}},
      {"age then count",
       {.count = 1, .age = std::chrono::seconds(12600)},
       {expiry("20261225T060000Z", R::Age), expiry("20261225T070000Z", R::Count),
        expiry("20261225T080000Z", R::Count)}},
      {"count then size",
       {.count = 3, .size = 150},
       {expiry("20261225T060000Z", R::Count), expiry("20261225T070000Z", R::Size),
        expiry("20261225T080000Z", R::Size)}},
  };
  // Compares the order as well as the content: the expired archives come oldest first, though the
  // input is not sorted.
  for (const Case& c : cases) EXPECT_EQ(archivesToExpire(archives, c.rule, now), c.expired) << c.name;
  EXPECT_EQ(expiryReasonName(R::Count), "count");
  EXPECT_EQ(expiryReasonName(R::Size), "size");
  EXPECT_EQ(expiryReasonName(R::Age), "age");
}

TEST(ArchiveNames, KeepRemovesTheOldestBeyondTheNewestN) {
  // Out of order on purpose. Sorted by stamp and then by sequence, the oldest are 10:00:00 with 1
  // and 10:00:00 with 2.
  const std::vector<ArchiveName> existing{
      {"20261225T100001Z", 1}, {"20261225T100000Z", 2}, {"20261225T100000Z", 1}, {"20261225T100001Z", 2}};
  EXPECT_EQ(archivesBeyond(existing, 2),
            (std::vector<ArchiveName>{{"20261225T100000Z", 1}, {"20261225T100000Z", 2}}));
  EXPECT_EQ(archivesBeyond(existing, 3), (std::vector<ArchiveName>{{"20261225T100000Z", 1}}));
  EXPECT_TRUE(archivesBeyond(existing, 4).empty());
  // A count above the number of archives removes nothing; the difference must not wrap below zero.
  EXPECT_TRUE(archivesBeyond(existing, 10).empty());
}

}  // namespace
}  // namespace sorvel
