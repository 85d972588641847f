/*
 * Feeds console bytes to a LineMarker and checks which marks match, in which file, at which offset
 * and with what text. feed takes bytes together with the place of the first one and appends
 * matches to the caller's vector once a line ends or reaches the length limit; moved gives bytes
 * already fed a new place, and endLine closes a line that has no LF yet. The first tests share one
 * story and its expected marks, cut at different points. The last two check shownLine and
 * parseMark on their own.
 */
#include "capture/marks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sorvel {
namespace {

// What the tests compare of a match. The defaulted equality covers all four members, so whole
// vectors can be compared, order included.
struct Expected {
  std::size_t mark;
  std::string file;
  std::uint64_t offset;
  std::string text;
  friend bool operator==(const Expected&, const Expected&) = default;
};

std::vector<Expected> simplified(const std::vector<MarkMatch>& matches) {
  std::vector<Expected> out;
  out.reserve(matches.size());
  for (const MarkMatch& m : matches) out.push_back(Expected{m.mark, m.place.file, m.place.offset, m.text});
  return out;
}

// GoogleTest finds this through the argument's namespace when a comparison fails; without it the
// values would be printed as raw bytes.
std::ostream& operator<<(std::ostream& os, const Expected& e) {
  return os << "{" << e.mark << " " << e.file << "@" << e.offset << " '" << e.text << "'}";
}

LineMarker bootMarker() {
  // A match names its mark by position in this list: panic is 0, oops 1, uboot 2, end 3. The
  // anchors ^ and $ stand for the ends of a line, without its CR LF.
  return LineMarker({{"panic", "Kernel panic - not syncing"},
                     {"oops", "^Oops"},
                     {"uboot", R"(^U-Boot \d{4}\.\d{2})"},
                     {"end", "done$"}});
}

// A console's story: CR LF and bare LF lines, a byte that is no text, and a
// line that two marks match.
const std::string kStory =
    "booting\r\n"
    "U-Boot 2023.04 (Jan 01 2027)\r\n"
    "[  1.0] Oops: 0000 [#1]\n"
    "x\xFF\\y done\r\n"
    "Oops Kernel panic - not syncing: Fatal\n"
    "tail without end";

// Offsets count every byte, line ends included: 9 for "booting" with CR LF, 30 for the U-Boot line
// and 24 for the next give 63, and 11 more give 74. The third line has its Oops after a time
// stamp, so ^Oops does not match it. Two marks on one line come in the order of their definition.
const std::vector<Expected> kStoryMarks = {
    {2, "cap", 9, "U-Boot 2023.04 (Jan 01 2027)"},
    {3, "cap", 63, "x\\xFF\\x5Cy done"},
    {0, "cap", 74, "Oops Kernel panic - not syncing: Fatal"},
    {1, "cap", 74, "Oops Kernel panic - not syncing: Fatal"},
};

TEST(LineMarker, EveryLineIsMatchedOnceWhereverTheReadsCutIt) {
  // Both ends are included, so an empty read first or last is covered. A cut at 73 falls between
  // CR and LF: the CR must still be dropped, or done$ would not match.
  for (std::size_t cut = 0; cut <= kStory.size(); ++cut) {
    LineMarker marker = bootMarker();
    std::vector<MarkMatch> found;
    marker.feed(std::string_view(kStory).substr(0, cut), "cap", 0, found);
    marker.feed(std::string_view(kStory).substr(cut), "cap", cut, found);
    marker.endLine(found);
    EXPECT_EQ(simplified(found), kStoryMarks) << "cut at " << cut;
  }
}

TEST(LineMarker, OneByteAtATimeFindsTheSameMarksAndCountsThem) {
  LineMarker marker = bootMarker();
  std::vector<MarkMatch> found;
  for (std::size_t i = 0; i < kStory.size(); ++i) marker.feed(kStory.substr(i, 1), "cap", i, found);
  marker.endLine(found);
  EXPECT_EQ(simplified(found), kStoryMarks);
  EXPECT_EQ(marker.counts(), (std::vector<std::uint64_t>{1, 1, 1, 1}));
}

// A rotation between two reads: a line matched before it was in the file; the
// line cut by it is where its first byte went, the archive; lines after it
// are in the new file from offset 0.
TEST(LineMarker, ALineCutByARotationIsMatchedOnceInTheArchive) {
  for (std::size_t cut = 1; cut < kStory.size(); ++cut) {
    LineMarker marker = bootMarker();
    std::vector<MarkMatch> found;
    marker.feed(std::string_view(kStory).substr(0, cut), "cap", 0, found);
    marker.moved("cap", 0, "cap.20270102T000000Z", 0);
    marker.feed(std::string_view(kStory).substr(cut), "cap", 0, found);
    marker.endLine(found);
    std::vector<Expected> expected = kStoryMarks;
    for (Expected& e : expected) {
      // With a cut at 50, the U-Boot line (9, LF at 38) was matched before and stays in cap, and
      // the line at 63 moves to 13. With a cut at 20 the U-Boot line is still open, so it keeps
      // offset 9 but is named in the archive.
      const bool matchedBefore = kStory.find('\n', e.offset) < cut;
      if (e.offset >= cut)
        e.offset -= cut;
      else if (!matchedBefore)
        e.file = "cap.20270102T000000Z";
    }
    EXPECT_EQ(simplified(found), expected) << "cut at " << cut;
  }
}

TEST(LineMarker, AnOpenLineFollowsItsBytesToANewFile) {
  LineMarker marker(std::vector<MarkDefinition>{{"boot", "^U-Boot"}});
  std::vector<MarkMatch> found;
  marker.feed("old\nU-Bo", "cap", 70000, found);
  // The open line starts after "old" and its LF, at 70004, which is now offset 0. Its four bytes
  // "U-Bo" put the next read at 4, and the match must be reported at the line's new start.
  marker.moved("cap", 70004, "cap", 0);
  marker.feed("ot\n", "cap", 4, found);
  EXPECT_EQ(simplified(found), (std::vector<Expected>{{0, "cap", 0, "U-Boot"}}));
}

TEST(LineMarker, ThePassEndEndsAnOpenLineOnce) {
  LineMarker marker(std::vector<MarkDefinition>{{"prompt", "login:"}});
  std::vector<MarkMatch> found;
  marker.feed("board login:", "cap", 5, found);
  EXPECT_TRUE(found.empty()) << "no LF yet: the line may go on";
  // The second call finds no open line and must add nothing. The 12 bytes fed from offset 5 end at
  // 17, where the next pass goes on.
  marker.endLine(found);
  marker.endLine(found);
  EXPECT_EQ(simplified(found), (std::vector<Expected>{{0, "cap", 5, "board login:"}}));
  marker.feed("again login:\n", "cap", 17, found);
  EXPECT_EQ(found.size(), 2u) << "the next pass's bytes start a new line";
  EXPECT_EQ(found.back().place.offset, 17u);
}

// Past 4 KiB a line is matched on its first 4 KiB, at once, and its rest up
// to the LF is passed over.
TEST(LineMarker, ALongLineIsMatchedOnItsFirst4KiBOnce) {
  const std::string head(LineMarker::kLineLimit - 1, 'a');
  LineMarker marker(std::vector<MarkDefinition>{{"edge", "aZ"}, {"beyond", "Zb"}, {"next", "^next$"}});
  std::vector<MarkMatch> found;
  marker.feed(head + "Z", "cap", 0, found);
  ASSERT_EQ(found.size(), 1u) << "matched when the 4 KiB are there, before its LF";
  EXPECT_EQ(found[0].mark, 0u);
  EXPECT_EQ(found[0].text.size(), LineMarker::kTextLimit);
  // "Zb" spans the limit and must not match, and the second "aZ" lies in the part passed over, so
  // edge is not reported again. The line "next" starts 1 + 10000 + 2 + 1 = 10004 bytes after the
  // limit.
  marker.feed("b" + std::string(10000, 'c') + "aZ\nnext\n", "cap", LineMarker::kLineLimit, found);
  marker.endLine(found);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[1].mark, 2u);
  EXPECT_EQ(found[1].place.offset, LineMarker::kLineLimit + 10004);
}

// Patterns that take exponential time in a backtracking engine, on lines of
// 4 KiB: linear here, so the test just ends, with the right answers.
TEST(LineMarker, PatternsThatBacktrackingCannotFinishEndOnLongLines) {
  LineMarker marker(
      std::vector<MarkDefinition>{{"nested", "(a*)*b"}, {"alternation", "(a|aa)+$"}, {"group", "^(a+)+$"}});
  // One short of the limit, so that the x or b added below still belongs to the part that is
  // matched.
  const std::string as(LineMarker::kLineLimit - 1, 'a');
  std::vector<MarkMatch> found;
  marker.feed(as + "x\n", "cap", 0, found);
  EXPECT_TRUE(found.empty()) << "no b, and the line does not end in a's";
  marker.feed(as + "\n", "cap", as.size() + 2, found);
  std::vector<std::size_t> marks;
  marks.reserve(found.size());
  for (const MarkMatch& m : found) marks.push_back(m.mark);
  EXPECT_EQ(marks, (std::vector<std::size_t>{1, 2}));
  found.clear();
  marker.feed(as + "b\n", "cap", 0, found);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].mark, 0u);
}

TEST(LineMarker, AnyByteIsMatchedAsLatin1) {
  LineMarker marker(std::vector<MarkDefinition>{{"bytes", R"(\x00\xFF[\x80-\xFE]+$)"}, {"dot", "^.{3}$"}});
  std::vector<MarkMatch> found;
  // The length is given because the text starts with a NUL, which would otherwise end it at once.
  // The line has four bytes, so the second mark, which wants exactly three, stays silent.
  marker.feed(std::string("\x00\xFF\x80\xE4\n", 5), "cap", 0, found);
  marker.feed("\xC3\xA4z\n", "cap", 5, found);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].text, "\\x00\\xFF\\x80\\xE4");
  EXPECT_EQ(found[1].mark, 1u) << "two bytes of UTF-8 are two characters";
}

TEST(ShownLine, BytesAsThePlainViewShowsThemCutWithoutBreakingAnEscape) {
  struct Case {
    std::string bytes;
    std::size_t limit;
    std::string shown;
  };
  // The limit counts characters as shown, and an escape takes four: "ab" and one escape need 6, so
  // with 5 the escape is dropped whole. The backslash is escaped as well, so that one in the
  // output can only begin an escape, while a tab stays as it is.
  const Case cases[] = {
      {"plain text", 200, "plain text"},
      {"tab\there", 200, "tab\there"},
      {"back\\slash", 200, "back\\x5Cslash"},
      {"\r\x1B[0m\x7F", 200, R"(\x0D\x1B[0m\x7F)"},
      {"abcdef", 4, "abcd"},
      {"ab\x01", 5, "ab"},
      {"ab\x01", 6, "ab\\x01"},
  };
  for (const Case& c : cases) EXPECT_EQ(shownLine(c.bytes, c.limit), c.shown) << c.shown;
}

TEST(ParseMark, NamesOfLettersDigitsDashAndUnderscoreWithAnRe2Pattern) {
  struct Case {
    const char* argument;
    const char* name;     // nullptr: refused
    const char* pattern;  // or a word the reason holds
  };
  // The name ends at the first equals sign, so a pattern may hold more of them. Only ASCII letters
  // count, hence the refusal of the umlaut. The last three rows are patterns RE2 cannot compile,
  // back-references among them, as it does not support these.
  const Case cases[] = {
      {"panic=Kernel panic", "panic", "Kernel panic"},
      {"Boot_2-a=^U-Boot", "Boot_2-a", "^U-Boot"},
      {"eq=a=b", "eq", "a=b"},
      {"any=", "any", ""},
      {"=x", nullptr, "name"},
      {"a b=x", nullptr, "name"},
      {"nöt=x", nullptr, "name"},
      {"noequals", nullptr, "NAME=REGEX"},
      {"bad=(unclosed", nullptr, "missing )"},
      {"bad=a**", nullptr, "bad repetition"},
      {"backref=(a)\\1", nullptr, "escape"},
  };
  for (const Case& c : cases) {
    const ParsedMark parsed = parseMark(c.argument);
    if (c.name == nullptr) {
      EXPECT_FALSE(parsed.mark) << c.argument;
      EXPECT_NE(parsed.problem.find(c.pattern), std::string::npos) << c.argument << ": " << parsed.problem;
      continue;
    }
    ASSERT_TRUE(parsed.mark) << c.argument << ": " << parsed.problem;
    EXPECT_EQ(parsed.mark->name, c.name);
    EXPECT_EQ(parsed.mark->pattern, c.pattern);
  }
}

}  // namespace
}  // namespace sorvel
