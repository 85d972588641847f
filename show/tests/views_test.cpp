// The line view (line ends, CR LF, escapes, the time column, a line cut
// between files and hidden lines) and the hex rows (layout, times, a range
// left out, the end offset).

#include "show/views.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace sorvel::show {
namespace {

constexpr Micros kTen = 1'798'192'800'000'000;  // 2026-12-25T10:00:00Z
constexpr Micros kMilli = 1000;

// The length comes from the view and not from a terminator, so a nul byte inside a capture is
// passed on like any other.
Bytes bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Feeds the capture in one piece, without a time and marked as shown; finish then ends a line that
// is still open.
std::string escapedLines(std::string_view capture) {
  LineView lines;
  std::string out;
  lines.add(bytesOf(capture), std::nullopt, true, out);
  lines.finish(out);
  return out;
}

TEST(LineView, SplitsAtLfDropsTheCrBeforeItAndEscapesTheRest) {
  struct Case {
    std::string_view capture;
    std::string_view shown;
  };
  // A CR is dropped only when an LF follows directly, so the one at the very end is shown. The
  // backslash is escaped too, which keeps a captured \x41 distinct from an escape made by the
  // view. The nul case gives its length, since a view made from the bare literal would stop at the
  // nul.
  const Case cases[] = {
      {"one\ntwo\n", "one\ntwo\n"},
      {"one\r\ntwo\r\n", "one\ntwo\n"},
      {"last line without LF", "last line without LF\n"},
      {"a\r\r\nb\n", "a\\x0D\nb\n"},  // only the CR right before the LF goes
      {"a\rb\n", "a\\x0Db\n"},
      {"ends in CR\r", "ends in CR\\x0D\n"},
      {"\n\n", "\n\n"},
      {"tab\there ~ and space\n", "tab\there ~ and space\n"},
      {"back\\slash \\x41\n", "back\\x5Cslash \\x5Cx41\n"},
      {std::string_view("nul\0 del\x7f esc\x1b hi\xff\n", 18), "nul\\x00 del\\x7F esc\\x1B hi\\xFF\n"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(escapedLines(c.capture), c.shown) << c.capture;
}

TEST(LineView, EscapesEveryByteButPrintableAsciiAndTab) {
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would not
  // end.
  for (int byte = 0; byte < 256; ++byte) {
    std::string out;
    appendEscaped(out, static_cast<std::uint8_t>(byte));
    const bool asIs = (byte >= 32 && byte <= 126 && byte != '\\') || byte == '\t';
    if (asIs) {
      EXPECT_EQ(out, std::string(1, static_cast<char>(byte)));
    } else {
      const char hex[] = "0123456789ABCDEF";
      // The high four bits come first: 27 is 0x1B, so hex[1] and hex[11] give \x1B.
      EXPECT_EQ(out, std::string("\\x") + hex[byte >> 4] + hex[byte & 15]) << byte;
    }
  }
}

// The line "first" starts in the piece without a time and stays blank, though its end has one. Its
// CR and LF arrive in separate pieces and are still taken as one line end. The 999 microseconds of
// the last time are cut, which leaves .007.
TEST(LineView, EachLineHasTheTimeOfItsFirstByte) {
  LineView lines;
  lines.setTimeColumn(TimeColumn::Shown);
  std::string out;
  lines.add(bytesOf("before any record\nfir"), std::nullopt, true, out);
  lines.add(bytesOf("st\r"), kTen, true, out);
  lines.add(bytesOf("\nsecond\n"), kTen + 5 * kMilli, true, out);
  lines.add(bytesOf("third"), kTen + 7 * kMilli + 999, true, out);
  lines.finish(out);
  EXPECT_EQ(out,
            "                         before any record\n"
            "                         first\n"
            "2026-12-25T10:00:00.005Z second\n"
            "2026-12-25T10:00:00.007Z third\n");
}

TEST(LineView, ALineCutBetweenFilesGoesOnAsOne) {
  LineView lines;
  lines.setTimeColumn(TimeColumn::Shown);
  std::string out;
  lines.add(bytesOf("whole\nhal"), kTen, true, out);
  // The next file, without timing: the open line keeps its time; a CR at
  // the cut still pairs with the LF after it.
  lines.setTimeColumn(TimeColumn::None);
  lines.add(bytesOf("f\r"), std::nullopt, true, out);
  // continueLine takes bytes only up to the end of the open line and returns their number, here 1
  // for the LF; the caller adds the rest itself.
  EXPECT_EQ(lines.continueLine(bytesOf("\nnext\n"), out), 1u);
  lines.add(bytesOf("next\n"), std::nullopt, true, out);
  EXPECT_EQ(out,
            "2026-12-25T10:00:00.000Z whole\n"
            "2026-12-25T10:00:00.000Z half\n"
            "next\n");
}

// The first line stays hidden up to its LF even though its bytes are marked as shown, because the
// view was told that it stands inside a hidden line. A hidden line can be open without being a
// shown one, and finish then writes nothing for it.
TEST(LineView, HiddenLinesShowNothingUpToTheirLf) {
  LineView lines;
  std::string out;
  lines.enterHiddenLine();
  lines.add(bytesOf("tail of an earlier line\nshown\n"), kTen, true, out);
  lines.add(bytesOf("not in range\r\nnor this"), kTen, false, out);
  EXPECT_TRUE(lines.lineOpen());
  EXPECT_FALSE(lines.shownLineOpen());
  // The 7 bytes are " still" and the LF; "after" is left to the caller.
  EXPECT_EQ(lines.continueLine(bytesOf(" still\nafter"), out), 7u);
  lines.finish(out);
  EXPECT_EQ(out, "shown\n");
}

// A short row is padded so that its text column stays aligned. The last line is the offset after
// the last byte: 16 + 5 = 21, which is 0x15.
TEST(HexView, RowsInTheLayoutOfHexdumpWithoutTimes) {
  HexView hex;
  std::string out;
  hex.begin(TimeColumn::None, out);
  hex.add(0, bytesOf("0123456789abcdef"), std::nullopt, out);
  hex.add(16, bytesOf(std::string_view("XY\0\x7f\xff", 5)), std::nullopt, out);
  hex.finish(out);
  EXPECT_EQ(out,
            "00000000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  |0123456789abcdef|\n"
            "00000010  58 59 00 7f ff                                    |XY...|\n"
            "00000015\n");
}

// The first row starts with the untimed "ab" and stays blank, though 14 timed bytes fill it up.
// The second starts at "q", so it keeps that time when "s" arrives with a later one.
TEST(HexView, EachRowHasTheTimeOfItsFirstByte) {
  HexView hex;
  std::string out;
  hex.begin(TimeColumn::Shown, out);
  hex.add(0, bytesOf("ab"), std::nullopt, out);
  hex.add(2, bytesOf("cdefghijklmnopqr"), kTen + kMilli, out);
  hex.add(18, bytesOf("s"), kTen + 2 * kMilli, out);
  hex.finish(out);
  EXPECT_EQ(out,
            "00000000                            61 62 63 64 65 66 67 68  69 6a 6b 6c 6d 6e 6f 70  "
            "|abcdefghijklmnop|\n"
            "00000010  2026-12-25T10:00:00.001Z  71 72 73                                          |qrs|\n"
            "00000013\n");
}

// The bytes end at 0x23 and go on at 0x30, so the open row is written short and a new one starts
// at 0x30, not at a filled-up offset. Beginning the next file first writes the open row and the
// end offset of the one before.
TEST(HexView, RowsRestartAtBytesAfterARangeLeftOutAndPerFile) {
  HexView hex;
  std::string out;
  hex.begin(TimeColumn::None, out);
  hex.add(0x20, bytesOf("abc"), std::nullopt, out);
  hex.add(0x30, bytesOf("de"), std::nullopt, out);
  hex.begin(TimeColumn::None, out);  // the next file
  hex.add(0, bytesOf("f"), std::nullopt, out);
  hex.finish(out);
  hex.finish(out);  // nothing more
  EXPECT_EQ(out,
            "00000020  61 62 63                                          |abc|\n"
            "00000030  64 65                                             |de|\n"
            "00000032\n"
            "00000000  66                                                |f|\n"
            "00000001\n");
  // A file that gave no bytes shows nothing, not even an end offset.
  std::string none;
  HexView empty;
  empty.begin(TimeColumn::Shown, none);
  empty.finish(none);
  EXPECT_EQ(none, "");
}

}  // namespace
}  // namespace sorvel::show
