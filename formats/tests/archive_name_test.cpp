// The names of archives: which entries are an archive's files (an impossible
// date or a sequence past 64 bits is no one's), the names made for them and
// read back, also with no capture file named, and their order.

#include "formats/archive_name.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sorvel {
namespace {

using namespace std::chrono_literals;

TEST(ArchiveNames, OnlyTheCaptureFilesOwnArchivesAreRecognised) {
  struct Case {
    const char* entry;
    std::optional<ArchiveName> archive;
  };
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
      // Names the program could never have made: no real date and time.
      {"run.bin.99991399T999999Z", std::nullopt},
      {"run.bin.20260230T100000Z", std::nullopt},
      {"run.bin.20250229T100000Z", std::nullopt},
      {"run.bin.20261225T240000Z", std::nullopt},
      {"run.bin.20261225T106000Z", std::nullopt},
      {"run.bin.20261225T100060Z", std::nullopt},
      {"run.bin.20261200T100000Z", std::nullopt},
      {"run.bin.20240229T235959Z", ArchiveName{"20240229T235959Z", 1}},
      // Sequences past 32 bits are the program's too; past 64 they are no one's.
      {"run.bin.20300101T000000Z-4294967295", ArchiveName{"20300101T000000Z", 4294967295u}},
      {"run.bin.20300101T000000Z-4294967296", ArchiveName{"20300101T000000Z", 4294967296u}},
      {"run.bin.20300101T000000Z-18446744073709551615", ArchiveName{"20300101T000000Z", UINT64_MAX}},
      {"run.bin.20300101T000000Z-18446744073709551616", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseArchiveName("run.bin", c.entry), c.archive) << c.entry;
  EXPECT_EQ(archiveFileName("run.bin", {"20261225T100000Z", 1}), "run.bin.20261225T100000Z");
  EXPECT_EQ(archiveFileName("run.bin", {"20261225T100000Z", 3}), "run.bin.20261225T100000Z-3");
}

TEST(ArchiveNames, EveryFileOfAnArchiveIsKnownByItsPart) {
  const ArchiveName a{"20261225T100000Z", 2};
  struct Case {
    const char* entry;
    std::optional<ArchiveFile> file;
  };
  const Case cases[] = {
      {"run.bin.20261225T100000Z-2", ArchiveFile{a, ArchivePart::Data}},
      {"run.bin.20261225T100000Z-2.timing", ArchiveFile{a, ArchivePart::Timing}},
      {"run.bin.20261225T100000Z-2.zst", ArchiveFile{a, ArchivePart::CompressedData}},
      {"run.bin.20261225T100000Z-2.timing.zst", ArchiveFile{a, ArchivePart::CompressedTiming}},
      {"run.bin.20261225T100000Z-2.zst.timing", std::nullopt},
      {"run.bin.20261225T100000Z-2.gz", std::nullopt},
      {".run.bin.20261225T100000Z-2.zst.partial", std::nullopt},
      {"run.bin.99991399T999999Z.zst", std::nullopt},
      {"run.bin.timing.zst", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseArchiveFile("run.bin", c.entry), c.file) << c.entry;
    if (c.file) {
      EXPECT_EQ(archivePartName("run.bin", *c.file), c.entry);
    }
  }
  // A compressed file is written under a hidden name first, never taken for a whole one.
  EXPECT_EQ(partialNameOf("run.bin.20261225T100000Z.zst"), ".run.bin.20261225T100000Z.zst.partial");
  EXPECT_EQ(compressedNameOfPartial(".run.bin.20261225T100000Z.zst.partial"), "run.bin.20261225T100000Z.zst");
  EXPECT_EQ(compressedNameOfPartial("run.bin.20261225T100000Z.zst"), std::nullopt);
  EXPECT_EQ(compressedNameOfPartial("..partial"), std::nullopt);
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
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, names);
  EXPECT_LT(archiveFileName("cap.dat", {"20261225T100000Z", 10}),
            archiveFileName("cap.dat", {"20261225T100000Z", 9}))
      << "the limit this test states";
}

TEST(ArchiveNames, AnArchiveIsKnownWithoutItsCaptureFilesName) {
  struct Case {
    const char* name;
    std::optional<std::string> base;
    std::optional<ArchiveName> archive;
  };
  const Case cases[] = {
      {"run.bin.20261225T100000Z", "run.bin", ArchiveName{"20261225T100000Z", 1}},
      {"dir.d/run.20261225T100000Z-3", "dir.d/run", ArchiveName{"20261225T100000Z", 3}},
      {"a.20300101T000000Z-4294967296", "a", ArchiveName{"20300101T000000Z", 4294967296u}},
      {"a.20300101T000000Z-18446744073709551616", std::nullopt, std::nullopt},
      {"a.99991399T999999Z", std::nullopt, std::nullopt},  // no real date
      {"a.20261225T100000Z-1", std::nullopt, std::nullopt},
      {"a.20261225T100000Z.timing", std::nullopt, std::nullopt},
      {".20261225T100000Z", std::nullopt, std::nullopt},  // no name before the stamp
      {"20261225T100000Z", std::nullopt, std::nullopt},
      {"run.bin", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<ArchivePath> path = parseArchivePath(c.name);
    ASSERT_EQ(path.has_value(), c.base.has_value()) << c.name;
    if (!path) continue;
    EXPECT_EQ(path->base, *c.base) << c.name;
    EXPECT_EQ(path->archive, *c.archive) << c.name;
    EXPECT_EQ(archiveFileName(path->base, path->archive), c.name);
  }
}

TEST(ArchiveNames, StampsAreTheUtcSecondAndReadBack) {
  using std::chrono::seconds;
  struct Case {
    WallClock::time_point when;
    const char* stamp;
  };
  const Case cases[] = {
      {WallClock::time_point{seconds(1798192800)} + std::chrono::milliseconds(999), "20261225T100000Z"},
      {WallClock::time_point{}, "19700101T000000Z"},
      {WallClock::time_point{seconds(4294967296)}, "21060207T062816Z"},  // past 32 bits
      {WallClock::time_point{seconds(951782400)}, "20000229T000000Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(archiveStamp(c.when), c.stamp);
    EXPECT_EQ(stampTime(c.stamp), std::chrono::floor<seconds>(c.when)) << c.stamp;
  }
  // Years a clock reading cannot hold are still real stamps.
  EXPECT_EQ(stampTime("10130612T100000Z"), std::chrono::sys_days(std::chrono::year(1013) / 6 / 12) + 10h);
  EXPECT_EQ(archiveStamp(*stampTime("99991231T235959Z")), "99991231T235959Z");
  for (const char* impossible :
       {"99991399T999999Z", "20250229T000000Z", "20261225T100000", "2026122xT100000Z"})
    EXPECT_EQ(stampTime(impossible), std::nullopt) << impossible;
}

TEST(ArchiveNames, TimingAndCompressedNamesOfACaptureFile) {
  EXPECT_EQ(timingNameOf("run.bin"), "run.bin.timing");
  EXPECT_EQ(uncompressedName("run.bin.20261225T100000Z.zst"), "run.bin.20261225T100000Z");
  EXPECT_EQ(uncompressedName("run.bin"), "run.bin");
  EXPECT_EQ(uncompressedName(".zst"), "");
}

}  // namespace
}  // namespace sorvel
