// The journal's logfmt line: which values are quoted and how, the time
// stamp, and the parser that takes every written value back byte for byte
// and refuses what is no logfmt.

#include "formats/journal_line.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace sorvel {
namespace {

using namespace std::chrono;

TEST(LogfmtValue, QuotesOnlyWhatWouldSplitOrHideTheValue) {
  struct Case {
    std::string value;
    std::string written;
  };
  const Case cases[] = {
      {"run.bin", "run.bin"},
      {"COM1:9600,n,8,1", "COM1:9600,n,8,1"},
      {"/dev/ttyUSB0", "/dev/ttyUSB0"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(back\slash here)", R"("back\\slash here")"},
      {"line\nend", R"("line\nend")"},
      {"cr\rtab\t", R"("cr\rtab\t")"},
      {std::string("nul\0bell\x07", 9), R"("nul\x00bell\x07")"},
      {"del\x7F", R"("del\x7F")"},
      {"k\xC3\xA4yr\xC3\xA4", "k\xC3\xA4yr\xC3\xA4"},  // UTF-8 passes unchanged
      {"\xE2\x82\xAC \xF0\x9F\x98\x80", "\"\xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"bad\xFF", R"("bad\xFF")"},            // not UTF-8: quoted, byte by byte
      {"\xC0\xAF", R"("\xC0\xAF")"},          // an overlong '/'
      {"\xED\xA0\x80", R"("\xED\xA0\x80")"},  // a surrogate
      {"cut\xE2\x82", R"("cut\xE2\x82")"},    // a sequence cut short
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(logfmtValue(c.value), c.written);
  }
}

TEST(JournalTimestamp, IsUtcWithMilliseconds) {
  // 2026-12-25 01:02:03.045 UTC
  const system_clock::time_point when = system_clock::time_point(seconds(1798160523)) + milliseconds(45);
  EXPECT_EQ(journalTimestamp(when), "2026-12-25T01:02:03.045Z");
  EXPECT_EQ(journalTimestamp(system_clock::time_point(seconds(0))), "1970-01-01T00:00:00.000Z");
}

// A logger started today runs past 2038, when a 32-bit time_t wraps (armhf
// without 64-bit time): the journal must keep counting.
TEST(JournalTimestamp, IsRightPast2038) {
  const struct {
    std::int64_t seconds;
    const char* text;
  } cases[] = {
      {2147483647, "2038-01-19T03:14:07.999Z"},  // the last second of a signed 32-bit time_t
      {2147483648, "2038-01-19T03:14:08.999Z"},
      {4294967296, "2106-02-07T06:28:16.999Z"},  // past an unsigned 32-bit count too
  };
  static_assert(sizeof(std::time_t) == 8, "time stamps must be 64-bit on every build");
  for (const auto& c : cases) {
    const system_clock::time_point when = system_clock::time_point(seconds(c.seconds)) + milliseconds(999);
    EXPECT_EQ(journalTimestamp(when), c.text) << c.seconds;
  }
}

TEST(LogfmtLines, EveryValueWrittenReadsBackByteForByte) {
  const std::string values[] = {
      "run.bin",       "",
      "two words",     " leading and trailing ",
      "a=b",           "=",
      R"(say "hi")",   "\"",
      R"(back\slash)", "\\",
      "\\x41",  // looks like an escape, is none
      "line\nend\r\t", std::string("nul\0", 4),
      "bad\xFF\xFE",   "\xC0\xAF",
      "cut\xE2\x82",   "k\xC3\xA4yr\xC3\xA4 \xE2\x82\xAC",
  };
  for (const std::string& value : values) {
    LogfmtFields fields{{"ts", "2026-12-25T10:00:00.000Z"}, {"event", "mark"}, {"text", value}, {"n", "1"}};
    const std::string line = formatLogfmt(fields);
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_EQ(parseLogfmt(line), fields) << line;
    std::string built;
    for (const LogfmtField& field : fields) appendLogfmtField(built, field.key, field.value);
    EXPECT_EQ(built, line);
  }
}

TEST(LogfmtLines, WhatIsNoLogfmtIsRefused) {
  const char* texts[] = {
      "a",            // no '='
      "=a",           // no key
      "a=1 =2",       //
      "a=1 a=2",      // a key given twice
      "a b=1",        // a blank in the key
      "a\"b=1",       // a quote in the key
      "a=\"open",     // no closing quote
      "a=\"x\"y",     // something right after the closing quote
      "a=x\"",        // a quote in a bare value
      R"(a="\q")",    // an escape never written
      R"(a="\x4")",   //
      R"(a="\x4g")",  //
      R"(a="ends\)",  //
  };
  for (const char* text : texts) EXPECT_EQ(parseLogfmt(text), std::nullopt) << text;
}

TEST(LogfmtLines, FieldsComeInTheirOrderAndBlanksBetweenThemPass) {
  const std::optional<LogfmtFields> fields = parseLogfmt("  b=2   a=\"x y\" c= ");
  ASSERT_TRUE(fields.has_value());
  EXPECT_EQ(*fields, (LogfmtFields{{"b", "2"}, {"a", "x y"}, {"c", ""}}));
  ASSERT_NE(fieldValue(*fields, "a"), nullptr);
  EXPECT_EQ(*fieldValue(*fields, "a"), "x y");
  EXPECT_EQ(fieldValue(*fields, "d"), nullptr);
  EXPECT_EQ(parseLogfmt(""), LogfmtFields{});
  // Written again, the line is the one grammar's: the empty value quoted.
  EXPECT_EQ(formatLogfmt(*fields), "b=2 a=\"x y\" c=\"\"");
}

}  // namespace
}  // namespace sorvel
