// The folding of a failure that repeats, on a clock the test moves: the
// first try is written, the rest counted into repeated=N lines whose gap
// grows from a minute to an hour; a change or a recovery writes the count.

#include "capture/repeat_folding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sorvel {
namespace {

using namespace std::chrono;

ErrorReport lineGone(std::uint64_t pass, std::string path = "/dev/ttyUSB0") {
  ErrorReport report;
  report.pass = pass;
  report.code = 68;
  report.what = "line";
  report.path = std::move(path);
  report.osErrno = 2;
  return report;
}

// What a test expects written: the pass and the repeated count (0: none).
struct Written {
  std::uint64_t pass;
  std::uint64_t repeated;
  friend bool operator==(const Written&, const Written&) = default;
};

std::vector<Written> written(const std::vector<ErrorReport>& lines) {
  std::vector<Written> out;
  out.reserve(lines.size());
  for (const ErrorReport& line : lines) out.push_back({line.pass, line.repeated.value_or(0)});
  return out;
}

TEST(RepeatFolding, WritesTheFirstTryAndCountsTheRestOncePerGap) {
  struct Case {
    const char* name;
    std::vector<seconds> tries;  // times of the tries since the first
    std::vector<Written> lines;  // all lines written, in order
  };
  const Case cases[] = {
      {"one try", {0s}, {{1, 0}}},
      {"tries within the first minute are folded", {0s, 2s, 4s, 58s}, {{1, 0}}},
      {"the try at a minute writes the count", {0s, 2s, 30s, 60s}, {{1, 0}, {4, 3}}},
      {"then two minutes pass before the next", {0s, 60s, 120s, 179s, 180s}, {{1, 0}, {2, 1}, {5, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RepeatFolding folding;
    const TimePoint start{};
    std::vector<ErrorReport> lines;
    std::uint64_t pass = 0;
    for (seconds at : c.tries) {
      for (ErrorReport& line : folding.onFailure(lineGone(++pass), start + at)) lines.push_back(line);
    }
    EXPECT_EQ(written(lines), c.lines);
  }
}

TEST(RepeatFolding, AnAdapterAwayForADayWritesAFewDozenLines) {
  RepeatFolding folding;
  const TimePoint start{};
  std::size_t lines = 0;
  std::uint64_t tries = 0;
  std::uint64_t counted = 0;
  const seconds day = hours(24);
  for (seconds at{0}; at < day; at += 2s) {
    ++tries;
    for (const ErrorReport& line : folding.onFailure(lineGone(tries), start + at)) {
      ++lines;
      counted += line.repeated.value_or(1);
    }
  }
  if (auto last = folding.onRecovery()) {
    ++lines;
    counted += *last->repeated;
  }
  EXPECT_EQ(tries, 43200u);
  EXPECT_EQ(counted, tries) << "every try is written or counted once";
  EXPECT_GE(lines, 20u);
  EXPECT_LE(lines, 40u);
}

TEST(RepeatFolding, AChangeOrARecoveryWritesTheFoldedCountFirst) {
  RepeatFolding folding;
  const TimePoint start{};
  EXPECT_EQ(written(folding.onFailure(lineGone(1), start)), (std::vector<Written>{{1, 0}}));
  EXPECT_TRUE(folding.onFailure(lineGone(2), start + 2s).empty());
  EXPECT_TRUE(folding.onFailure(lineGone(3), start + 4s).empty());

  // Another path is another failure: the count of the first, then it.
  const std::vector<ErrorReport> changed = folding.onFailure(lineGone(4, "/dev/ttyUSB1"), start + 6s);
  ASSERT_EQ(written(changed), (std::vector<Written>{{3, 2}, {4, 0}}));
  EXPECT_EQ(changed[0].path, "/dev/ttyUSB0");
  EXPECT_EQ(changed[1].path, "/dev/ttyUSB1");

  // Another code on the same path too.
  ErrorReport locked = lineGone(5, "/dev/ttyUSB1");
  locked.code = 55;
  EXPECT_EQ(written(folding.onFailure(locked, start + 8s)), (std::vector<Written>{{5, 0}}));
  EXPECT_TRUE(folding.onFailure(locked, start + 10s).empty());

  // The line came back: the count, and the next failure is new.
  const std::optional<ErrorReport> recovered = folding.onRecovery();
  ASSERT_TRUE(recovered.has_value());
  EXPECT_EQ(recovered->code, 55);
  EXPECT_EQ(recovered->repeated, 1u);
  EXPECT_FALSE(folding.onRecovery().has_value()) << "nothing is counted twice";
  EXPECT_EQ(written(folding.onFailure(locked, start + 12s)), (std::vector<Written>{{5, 0}}));
}

TEST(RepeatFolding, AnotherErrnoOnTheSameCodeAndPathIsANewFailure) {
  RepeatFolding folding;
  const TimePoint start{};
  EXPECT_EQ(written(folding.onFailure(lineGone(1), start)), (std::vector<Written>{{1, 0}}));
  EXPECT_TRUE(folding.onFailure(lineGone(2), start + 2s).empty());
  // The device's path became a directory's: a phase of its own, not a repeat.
  ErrorReport notADirectory = lineGone(3);
  notADirectory.osErrno = 20;
  const std::vector<ErrorReport> changed = folding.onFailure(notADirectory, start + 4s);
  ASSERT_EQ(written(changed), (std::vector<Written>{{2, 1}, {3, 0}}));
  EXPECT_EQ(changed[0].osErrno, 2);
  EXPECT_EQ(changed[1].osErrno, 20);
}

}  // namespace
}  // namespace sorvel
