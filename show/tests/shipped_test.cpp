// Lines for log shippers: JSON and logfmt escaping (control bytes, quotes,
// UTF-8 valid and not), whole lines with their first byte's time, file and
// offset also across a rotation, and the cursor's grammar.

#include "show/shipped.h"

#include <gtest/gtest.h>

#include "show/views.h"

namespace sorvel::show {
namespace {

constexpr Micros kTen = 1'798'192'800'000'000;  // 2026-12-25T10:00:00Z

TEST(ShippedText, JsonAndLogfmtEscapeEveryByteSoundly) {
  struct Case {
    std::string value;
    std::string json;
    std::string logfmt;
  };
  const Case cases[] = {
      {"run.bin", "\"run.bin\"", "run.bin"},
      {"", "\"\"", "\"\""},
      {"a b", "\"a b\"", "\"a b\""},
      {"k=v", "\"k=v\"", "\"k=v\""},
      {"say \"hi\"", R"("say \"hi\"")", R"("say \"hi\"")"},
      {"C:\\x41", R"("C:\\x41")", "C:\\x41"},
      {"tab\there\r\n", R"("tab\there\r\n")", R"("tab\there\r\n")"},
      {std::string("nul\0esc\x1b del\x7f", 13), R"("nul\u0000esc\u001B del\u007F")",
       R"("nul\x00esc\x1B del\x7F")"},
      {"\b\f", R"("\b\f")", R"("\x08\x0C")"},
      {"mittaus\xC3\xA4", "\"mittaus\xC3\xA4\"", "mittaus\xC3\xA4"},
      {"\xE2\x82\xAC 5", "\"\xE2\x82\xAC 5\"", "\"\xE2\x82\xAC 5\""},
      // Bytes that are no UTF-8: a lone continuation, a cut sequence, an
      // overlong form, a surrogate, a code page 437 byte.
      {"\x80", "\"\xEF\xBF\xBD\"", R"("\x80")"},
      {"\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\"", R"("\xE2\x82")"},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\"", R"("\xC0\xAF")"},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"", R"("\xED\xA0\x80")"},
      {"mittaus\x84", "\"mittaus\xEF\xBF\xBD\"", R"("mittaus\x84")"},
  };
  for (const Case& c : cases) {
    std::string json;
    appendJsonString(json, c.value);
    EXPECT_EQ(json, c.json) << c.value;
    std::string logfmt;
    appendLogfmtValue(logfmt, c.value);
    EXPECT_EQ(logfmt, c.logfmt) << c.value;
  }
}

TEST(ShippedText, ALineIsOneObjectOrLogfmtLine) {
  const ShippedLine line{kTen + 123'999, "run.bin", 42, "temp=21.5 \\x1B"};
  std::string json;
  appendShippedLine(json, LineFormat::Json, line);
  EXPECT_EQ(json,
            "{\"ts\":\"2026-12-25T10:00:00.123Z\",\"file\":\"run.bin\",\"offset\":42,\"text\":\"temp=21.5 "
            "\\\\x1B\"}\n");
  std::string logfmt;
  appendShippedLine(logfmt, LineFormat::Logfmt, line);
  EXPECT_EQ(logfmt, "ts=2026-12-25T10:00:00.123Z file=run.bin offset=42 text=\"temp=21.5 \\\\x1B\"\n");
  std::string untimed;
  appendShippedLine(untimed, LineFormat::Json, ShippedLine{std::nullopt, "a", 0, ""});
  EXPECT_EQ(untimed, "{\"ts\":null,\"file\":\"a\",\"offset\":0,\"text\":\"\"}\n");
  std::string untimedLogfmt;
  appendShippedLine(untimedLogfmt, LineFormat::Logfmt, ShippedLine{std::nullopt, "a", 0, ""});
  EXPECT_EQ(untimedLogfmt, "file=a offset=0 text=\"\"\n");
}

Bytes bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A line cut by a rotation is one object: the first file's name and offset
// and time, and a cursor in the second file after its LF.
TEST(ShippedLines, ALineCutByARotationIsOneLineAndTheCursorFollowsIt) {
  LineView lines;
  lines.setFormat(LineFormat::Json);
  lines.setTimeColumn(TimeColumn::Shown);
  std::string out;
  lines.setFile("dir/run.bin.20261225T100000Z", "run.bin.20261225T100000Z", kTen);
  lines.add(0, bytesOf("first\r\nsec"), kTen, true, out);
  EXPECT_EQ(out,
            "{\"ts\":\"2026-12-25T10:00:00.000Z\",\"file\":\"dir/run.bin.20261225T100000Z\",\"offset\":0,"
            "\"text\":\"first\"}\n");
  EXPECT_EQ(lines.lastLineEnd(), (Cursor{"run.bin.20261225T100000Z", 7, kTen, kTen}));
  out.clear();
  lines.setFile("dir/run.bin", "run.bin", kTen + 5'000'000);
  EXPECT_EQ(lines.continueLine(0, bytesOf("ond\nthird"), out), 4u);
  EXPECT_EQ(out,
            "{\"ts\":\"2026-12-25T10:00:00.000Z\",\"file\":\"dir/run.bin.20261225T100000Z\",\"offset\":7,"
            "\"text\":\"second\"}\n");
  EXPECT_EQ(lines.lastLineEnd(), (Cursor{"run.bin", 4, kTen + 5'000'000, kTen}));
  out.clear();
  lines.add(4, bytesOf("third"), kTen + 6'000'000, true, out);
  EXPECT_EQ(out, "");  // a line goes out whole
  lines.finish(out);
  EXPECT_EQ(
      out,
      "{\"ts\":\"2026-12-25T10:00:06.000Z\",\"file\":\"dir/run.bin\",\"offset\":4,\"text\":\"third\"}\n");
  EXPECT_EQ(lines.lastLineEnd(), (Cursor{"run.bin", 9, kTen + 5'000'000, kTen + 6'000'000}));
}

TEST(ShippedLines, HiddenLinesMoveNoCursor) {
  LineView lines;
  lines.setFormat(LineFormat::Logfmt);
  lines.setFile("a", "a", std::nullopt);
  std::string out;
  lines.add(0, bytesOf("old\n"), kTen, false, out);
  EXPECT_EQ(out, "");
  EXPECT_FALSE(lines.lastLineEnd());
  lines.add(4, bytesOf("new\n"), kTen + 1, true, out);
  EXPECT_EQ(out, "ts=2026-12-25T10:00:00.000Z file=a offset=4 text=new\n");
  EXPECT_EQ(lines.lastLineEnd(), (Cursor{"a", 8, std::nullopt, kTen + 1}));
}

TEST(Cursors, ReadBackAsWritten) {
  const Cursor cursors[] = {
      {"run.bin", 0, std::nullopt, std::nullopt},
      {"run.bin.20261225T100000Z-2", 18'446'744'073'709'551'615ull, kTen, kTen + 123'456},
      {"a name \"quoted\" \\ with\tcontrol\x01 and \xFF", 5, kTen, std::nullopt},
  };
  for (const Cursor& cursor : cursors) {
    const std::string text = formatCursor(cursor);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(parseCursor(text), cursor) << text;
  }
  EXPECT_EQ(formatCursor(cursors[1]),
            "file=run.bin.20261225T100000Z-2 offset=18446744073709551615 series=2026-12-25T10:00:00.000000Z "
            "time=2026-12-25T10:00:00.123456Z\n");
}

TEST(Cursors, TextThatIsNoCursorIsRefused) {
  const char* texts[] = {
      "",
      "offset=5",                                     // no file
      "file=a",                                       // no offset
      "file= offset=5",                               // an empty name
      "file=a offset=-1",                             //
      "file=a offset=18446744073709551616",           // past 64 bits
      "file=a offset=5x",                             //
      "file=a offset=5 offset=6",                     // twice
      "file=a offset=5 series=2026-12-25T10:00:00Z",  // not the record form
      "file=\"a offset=5",                            // no closing quote
      R"(file="a\q" offset=5)",                       // a bad escape
      R"(file="a\x4" offset=5)",                      //
      "file=\"a\"b offset=5",                         //
      "file=a\" offset=5",                            //
      "file=a offset=5\nfile=b offset=6\n",           // two lines
      "=a offset=5",                                  //
      "file offset=5",                                //
  };
  for (const char* text : texts) EXPECT_FALSE(parseCursor(text).has_value()) << text;
  // Keys it does not know, blanks between pairs and no final LF are fine.
  EXPECT_EQ(parseCursor("file=a  offset=5 later=x"), (Cursor{"a", 5, std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace sorvel::show
