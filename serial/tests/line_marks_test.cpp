/*
 * Checks how the kernel's in-band error marks are decoded and how they are turned into error
 * codes. The first table feeds raw bytes to a LineMarkDecoder and compares the flagged bytes that
 * come out. The second combines a mark, the change in the driver's error counters and the parity
 * rule into the code a chunk records. The remaining tests cover counter differences across a
 * 32-bit wrap and the way UnmatchedMarkCounts keeps counts until their marks turn up.
 */
#include "serial/line_marks.h"

#include <gtest/gtest.h>

#include <vector>

namespace sorvel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The decoder belongs to the caller because it carries state past the end of the input: the test
// asks it for midMark() afterwards.
std::vector<ReceivedByte> decodeAll(const Bytes& raw, LineMarkDecoder& decoder) {
  std::vector<ReceivedByte> out;
  decoder.feed(raw, [&](ReceivedByte b) { out.push_back(b); });
  return out;
}

struct DecodeCase {
  const char* name;
  Bytes raw;
  std::vector<ReceivedByte> decoded;
  // True when the input stops after 0xFF or after 0xFF 0, where the next byte decides what the
  // sequence means. Nothing is emitted for the unfinished part.
  bool endsInsideMark;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of a dump of its bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class LineMarkDecoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(LineMarkDecoding, UndoesTheKernelsMarks) {
  const DecodeCase& c = GetParam();
  LineMarkDecoder decoder;
  EXPECT_EQ(decodeAll(c.raw, decoder), c.decoded);
  EXPECT_EQ(decoder.midMark(), c.endsInsideMark);
}

// In "error_byte", 0xFF 0 'c' collapses into one flagged 'c' while 'x' and 'y' stay unflagged. The
// names become part of the test names, so they may hold just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Streams, LineMarkDecoding,
    ::testing::Values(
        DecodeCase{"plain", {'a', 0, 'b'}, {{'a', false}, {0, false}, {'b', false}}, false},
        DecodeCase{"doubled_ff_is_one_ff", {0xFF, 0xFF}, {{0xFF, false}}, false},
        DecodeCase{"two_real_ff", {0xFF, 0xFF, 0xFF, 0xFF}, {{0xFF, false}, {0xFF, false}}, false},
        DecodeCase{"error_byte", {'x', 0xFF, 0, 'c', 'y'}, {{'x', false}, {'c', true}, {'y', false}}, false},
        DecodeCase{"break_is_a_marked_zero", {0xFF, 0, 0}, {{0, true}}, false},
        DecodeCase{"error_byte_ff", {0xFF, 0, 0xFF}, {{0xFF, true}}, false},
        DecodeCase{"unknown_escape_kept_and_flagged", {0xFF, 'q', 'r'}, {{'q', true}, {'r', false}}, false},
        DecodeCase{"ends_after_escape", {'a', 0xFF}, {{'a', false}}, true},
        DecodeCase{"ends_inside_mark", {0xFF, 0}, {}, true}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

struct RuleCase {
  const char* name;
  bool sawMark;
  // An empty optional means that there are no counters to consult, which is not the same input as
  // counters that did not move.
  std::optional<LineErrorCounts> delta;
  ParityRule rule;
  ErrorCode expected;
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class LineErrorRule : public ::testing::TestWithParam<RuleCase> {};

// What a chunk with these counter changes and (or not) one marked byte records
// last: the mark's error at its place, then one that has no mark after it.
ErrorCode chunkError(bool sawMark, const std::optional<LineErrorCounts>& delta, ParityRule rule) {
  // The counts go in before the mark is judged, because they can change the verdict. With parity
  // enabled but unchecked, a mark alone gives None, whereas the same mark with one framing error
  // counted gives DeviceIoError.
  UnmatchedMarkCounts unmatched;
  if (delta) unmatched.add(*delta);
  const ErrorCode atMark = sawMark ? unmatched.takeFor('c', rule) : err::None;
  const ErrorCode unmarked = delta ? unmarkedLineError(*delta) : err::None;
  // The unmarked error wins because it is recorded later. In "buffer_overrun_with_frame" the mark
  // yields DeviceIoError, yet the result is CommBufferOverflow.
  return unmarked != err::None ? unmarked : atMark;
}

TEST_P(LineErrorRule, DecidesWhatAChunkRecords) {
  const RuleCase& c = GetParam();
  EXPECT_EQ(chunkError(c.sawMark, c.delta, c.rule), c.expected);
}

// The flags are parity enabled and parity checked. Without parity a mark cannot be a parity error,
// so it is reported even when no count explains it. With parity enabled but unchecked, an
// unexplained mark may be one and passes silently.
constexpr ParityRule noParity{false, false};
constexpr ParityRule parityUnchecked{true, false};
constexpr ParityRule parityChecked{true, true};

LineErrorCounts counts(std::uint32_t frame, std::uint32_t parity, std::uint32_t brk, std::uint32_t overrun,
                       std::uint32_t bufOverrun) {
  return LineErrorCounts{frame, parity, brk, overrun, bufOverrun};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineErrorRule,
    ::testing::Values(
        RuleCase{"nothing", false, std::nullopt, parityChecked, err::None},
        RuleCase{"mark_without_counters_no_parity", true, std::nullopt, noParity, err::DeviceIoError},
        RuleCase{"mark_without_counters_parity_unchecked", true, std::nullopt, parityUnchecked, err::None},
        RuleCase{"mark_without_counters_parity_checked", true, std::nullopt, parityChecked,
                 err::DeviceIoError},
        RuleCase{"frame_with_parity_unchecked", true, counts(1, 0, 0, 0, 0), parityUnchecked,
                 err::DeviceIoError},
        RuleCase{"parity_unchecked", true, counts(0, 1, 0, 0, 0), parityUnchecked, err::None},
        RuleCase{"parity_checked", true, counts(0, 1, 0, 0, 0), parityChecked, err::DeviceIoError},
        RuleCase{"break", true, counts(0, 0, 1, 0, 0), parityUnchecked, err::DeviceIoError},
        RuleCase{"overrun_is_never_marked", false, counts(0, 0, 0, 2, 0), parityUnchecked,
                 err::DeviceIoError},
        RuleCase{"kernel_buffer_overrun", false, counts(0, 0, 0, 0, 1), noParity, err::CommBufferOverflow},
        RuleCase{"buffer_overrun_with_frame", true, counts(1, 0, 0, 0, 1), noParity, err::CommBufferOverflow},
        RuleCase{"mark_counted_earlier_parity_unchecked", true, counts(0, 0, 0, 0, 0), parityUnchecked,
                 err::None},
        RuleCase{"mark_counted_earlier_no_parity", true, counts(0, 0, 0, 0, 0), noParity, err::DeviceIoError},
        RuleCase{"counters_quiet", false, counts(0, 0, 0, 0, 0), noParity, err::None}),
    [](const ::testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

TEST(LineErrorCounts, DeltaSurvivesCounterWrap) {
  // Unsigned subtraction modulo 2^32 gives the right distance across a wrap: 1 - 0xFFFFFFFF is 2,
  // and 0x10 - 0xFFFFFFF0 is 0x20.
  LineErrorCounts before{0xFFFFFFFF, 7, 0, 0, 0, 0xFFFFFFF0};
  LineErrorCounts after{1, 7, 0, 0, 0, 0x10};
  EXPECT_EQ(countsSince(after, before), (LineErrorCounts{2, 0, 0, 0, 0, 0x20}));
}

// The driver counts a framing error, parity error or break long before its
// mark is read: the counts wait for their marks, and only the counters of
// errors without a mark place an error by themselves.
TEST(UnmatchedMarkCounts, EachMarkTakesOneCountOfWhatItWas) {
  UnmatchedMarkCounts unmatched;
  LineErrorCounts counted{};
  counted.parity = 1;
  counted.brk = 1;
  unmatched.add(counted);
  EXPECT_EQ(unmarkedLineError(counted), err::None) << "marked errors never place an error from the counters";
  // The order of these calls matters, as each takes a count away. The zero byte takes the break
  // although a parity count is waiting too, which leaves the parity count for 'p' and nothing for
  // 'x'.
  EXPECT_EQ(unmatched.takeFor(0, parityUnchecked), err::DeviceIoError) << "a marked zero is the break";
  EXPECT_EQ(unmatched.takeFor('p', parityUnchecked), err::None) << "then the parity error, not reported";
  EXPECT_EQ(unmatched.takeFor('x', parityUnchecked), err::None) << "no count left: judged alone";
  EXPECT_EQ(unmatched.takeFor('x', noParity), err::DeviceIoError) << "no count left: judged alone";

  unmatched.add(counted);
  // This mark uses up one of the two counts just added, and clear() drops the other. The zero byte
  // that follows would otherwise find a count and report an error.
  EXPECT_EQ(unmatched.takeFor('p', parityChecked), err::DeviceIoError);
  unmatched.clear();
  EXPECT_EQ(unmatched.takeFor(0, parityUnchecked), err::None) << "an open forgets the counts";

  LineErrorCounts framing{};
  // Two framing counts serve two marks, whatever their byte values. The third mark finds none left
  // and is judged by the parity rule alone, which gives None here.
  framing.frame = 2;
  unmatched.add(framing);
  EXPECT_EQ(unmatched.takeFor('f', parityUnchecked), err::DeviceIoError);
  EXPECT_EQ(unmatched.takeFor(0, parityUnchecked), err::DeviceIoError) << "a framing error of a zero byte";
  EXPECT_EQ(unmatched.takeFor('g', parityUnchecked), err::None);
}

}  // namespace
}  // namespace sorvel
