/*
 * Checks the rules that decide when a capture file is rotated, what its archives are called and
 * which of them are removed. A rule is parsed from text into a size or a clock; for a clock, the
 * next UTC boundary is worked out and written as a stamp. That stamp and a sequence number make an
 * archive name, which can be parsed back, followed by a next one, or ranked by age. The tests pass
 * in times and lists of names, so they need neither the real clock nor a directory.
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
  // The largest size accepted here is 8589934592G: 2^33 times 2^30 is 2^63. One G more is refused
  // although it would still fit in 64 unsigned bits, and the row of twenty nines does not fit even
  // before a unit is applied. Units may be in either case, but the clock words must be in lower
  // case.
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
    // Stops at a wrong acceptance or refusal, because the lines below read the expected kind and
    // size, which are empty for refused text.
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
  // 14 hours after 10:00 is exactly midnight on the 26th, and a time on a boundary moves to the
  // one after it, the 27th. One minute earlier the answer is still the 26th.
  EXPECT_EQ(archiveStamp(nextBoundary(Kind::Daily, base + 14h)), "20261227T000000Z");
  EXPECT_EQ(archiveStamp(nextBoundary(Kind::Daily, base + 13h + 59min)), "20261226T000000Z");
}

TEST(ArchiveNames, OnlyTheCaptureFilesOwnArchivesAreRecognised) {
  struct Case {
    const char* entry;
    std::optional<ArchiveName> archive;
  };
  // The first archive of a second has no suffix and counts as sequence 1, so -1 and -02 are
  // refused: each archive has just one spelling. Names ending in .timing are refused too, and so
  // do not count as archives.
  const Case cases[] = {
      {"run.bin.20261225T100000Z", ArchiveName{"20261225T100000Z", 1}},
      {"run.bin.20261225T100000Z-2", ArchiveName{"20261225T100000Z", 2}},
      {"run.bin.20261225T100000Z-17", ArchiveName{"20261225T100000Z", 17}},
      {"run.bin.20261225T100000Z.timing", std::nullopt},
      {"run.bin.20261225T100000Z-2.timing", std::nullopt},
      {"run.bin.20261225T100000Z-1", std::nullopt},
      {"run.bin.20261225T100000Z-02", std::nullopt},
      {"run.bin.20261225T100000Z-", std::nullopt},
      {"run.bin.20261225T1000Z", std::nullopt},
      {"run.bin.20261225X100000Z", std::nullopt},
      {"run.bin", std::nullopt},
      {"run.bin.timing", std::nullopt},
      {"other.bin.20261225T100000Z", std::nullopt},
      {"run.bin.x.20261225T100000Z", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseArchiveName("run.bin", c.entry), c.archive) << c.entry;
  EXPECT_EQ(archiveFileName("run.bin", {"20261225T100000Z", 1}), "run.bin.20261225T100000Z");
  EXPECT_EQ(archiveFileName("run.bin", {"20261225T100000Z", 3}), "run.bin.20261225T100000Z-3");
}

TEST(ArchiveNames, TheNextNameComesAfterEveryExistingOne) {
  const std::string now = "20261225T100005Z";
  struct Case {
    const char* name;
    std::vector<ArchiveName> existing;
    ArchiveName next;
  };
  // The newest existing archive decides. If its stamp is older than now, the new name takes now
  // and sequence 1; otherwise it keeps that stamp and adds one to the sequence. So after a clock
  // that went back from 11:00:00 to 10:00:05, the next name is 110000Z with sequence 2.
  const Case cases[] = {
      {"no archive yet", {}, {now, 1}},
      {"older archives only", {{"20261225T100004Z", 1}, {"20261225T100004Z", 2}}, {now, 1}},
      {"one in this second", {{now, 1}}, {now, 2}},
      {"two in this second", {{now, 1}, {now, 2}}, {now, 3}},
      // --keep removed the bare one: the next still sorts after the newest.
      {"the bare one removed", {{now, 2}}, {now, 3}},
      {"listed out of order", {{now, 3}, {now, 1}, {"20261225T100001Z", 9}}, {now, 4}},
      {"the clock went back", {{"20261225T110000Z", 1}}, {"20261225T110000Z", 2}},
  };
  for (const Case& c : cases) EXPECT_EQ(nextArchiveName(c.existing, now), c.next) << c.name;
}

// Plain byte order of the names is rotation order up to nine archives in one
// second (from -10 on, "-10" sorts before "-9": version order, ls -v or
// sort -V, is right in every case).
TEST(ArchiveNames, ByteOrderOfTheNamesIsRotationOrderUpToNineInOneSecond) {
  std::vector<ArchiveName> rotations;
  for (const char* stamp : {"20261225T095959Z", "20261225T100000Z", "20261225T100001Z"}) {
    for (unsigned sequence = 1; sequence <= 9; ++sequence) rotations.push_back({stamp, sequence});
  }
  std::vector<std::string> names;
  names.reserve(rotations.size());
  for (const ArchiveName& archive : rotations) names.push_back(archiveFileName("cap.dat", archive));
  // The names were built in rotation order, so sorting a copy must leave it unchanged.
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, names);
  EXPECT_LT(archiveFileName("cap.dat", {"20261225T100000Z", 10}),
            archiveFileName("cap.dat", {"20261225T100000Z", 9}))
      << "the limit this test states";
}

TEST(ArchiveNames, KeepRemovesTheOldestBeyondTheNewestN) {
  const std::vector<ArchiveName> existing{
      {"20261225T100001Z", 1}, {"20261225T100000Z", 2}, {"20261225T100000Z", 1}, {"20261225T100001Z", 2}};
  // The input is out of order on purpose: age goes by stamp and then by sequence, not by position
  // in the list. Keeping 2 of 4 returns the two of 10:00:00, oldest first.
  EXPECT_EQ(archivesBeyond(existing, 2),
            (std::vector<ArchiveName>{{"20261225T100000Z", 1}, {"20261225T100000Z", 2}}));
  EXPECT_EQ(archivesBeyond(existing, 3), (std::vector<ArchiveName>{{"20261225T100000Z", 1}}));
  EXPECT_TRUE(archivesBeyond(existing, 4).empty());
  EXPECT_TRUE(archivesBeyond(existing, 10).empty());
}

}  // namespace
}  // namespace sorvel
