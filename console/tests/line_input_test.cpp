/*
 * Tests the prompted line editor on a screen model of 80 columns, and the rule that takes an
 * answer out of the typed line. A scripted key source stands in for the keyboard: the editor asks
 * it for a key, and it notes the cursor before handing one over, so a test can check both the
 * final screen and each moment in between. The prompt fills columns 1 to 34, which leaves 46 cells
 * on its row, and many of the lengths used here come from that number. Every script ends in Enter,
 * since the editor keeps asking until it gets one.
 */
#include "console/line_input.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "console/key_decoder.h"
#include "console/tests/key_names.h"
#include "events/errors.h"

namespace sorvel {
namespace {

using namespace testing;  // the keys by name

// The dialogue's own prompt: 34 characters, CP437 "ä" as 0x84.
const std::string kPrompt = "        Data ker\x84t\x84\x84n tiedostoon :";
constexpr int kTypingColumn = 35;

Keys typing(std::string_view text) {
  Keys keys;
  for (char c : text) keys.push_back(ch(static_cast<std::uint8_t>(c)));
  return keys;
}

Keys operator+(Keys a, const Keys& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Keys repeated(Key key, int times) { return Keys(static_cast<std::size_t>(times), key); }

// Thrown when the editor asks for more keys than the script has. Returning some key instead could
// keep the editor looping for ever.
struct ScriptRanOut {};

// Where the cursor stood, and whether it showed, when the input asked for a key.
struct AtWait {
  // Rows and columns count from 1, as the screen model does.
  int row;
  int column;
  bool visible;
};

// Hands out the scripted keys and notes the screen at every wait, as the user
// sees it while typing: the k-th wait shows the result of the first k keys.
class ScriptedKeys : public KeyWait {
 public:
  // The screen is held by reference so that each wait reads its current state; the keys are copied
  // into a queue that is used up from the front.
  ScriptedKeys(const ScreenModel& screen, Keys keys) : screen_(screen), keys_(keys.begin(), keys.end()) {}
  Key nextKey() override {
    // Noted before the key is taken, so wait 0 shows the bare prompt and "ab" with Enter makes
    // three waits.
    waits.push_back({screen_.cursorRow(), screen_.cursorColumn(), screen_.cursorVisible()});
    if (keys_.empty()) {
      ADD_FAILURE() << "the input asked for a key after the script ended";
      throw ScriptRanOut{};
    }
    Key key = keys_.front();
    keys_.pop_front();
    return key;
  }
  std::size_t left() const { return keys_.size(); }
  std::vector<AtWait> waits;

 private:
  const ScreenModel& screen_;
  std::deque<Key> keys_;
};

// Ends the program on its first turn, as a pending break request does.
class BreakingKeys : public KeyWait {
 public:
  // This needs no return value because endProgram does not come back: it throws ProgramEnd, which
  // then passes through the editor.
  Key nextKey() override { endProgram(); }
};

class LineInput : public ::testing::Test {
 protected:
  // Some tests call this again by hand to get a clean screen for a second input.
  void SetUp() override {
    screen.clearScreen();
    screen.moveCursor(10, 1);
  }
  ByteString input(const Keys& keys, AnswerRule rule = AnswerRule::FirstField) {
    ScriptedKeys script(screen, keys);
    ByteString answer = promptedInput(screen, script, kPrompt, rule);
    // Keys still in the script mean that the editor returned too early, before the Enter that was
    // meant to end the line.
    EXPECT_EQ(script.left(), 0u) << "keys left unread after Enter";
    // The script dies with this call, so its waits are copied out. They replace those of an
    // earlier input rather than adding to them.
    waits = script.waits;
    return answer;
  }
  std::string cells(int row, int fromColumn, int count) const {
    // Columns count from 1 and string positions from 0, so column 35 is position 34.
    return screen.rowText(row).substr(static_cast<std::size_t>(fromColumn - 1),
                                      static_cast<std::size_t>(count));
  }
  void expectCursorAt(int row, int column) const {
    EXPECT_EQ(screen.cursorRow(), row);
    EXPECT_EQ(screen.cursorColumn(), column);
  }
  void expectWaitAt(std::size_t wait, int row, int column) const {
    // A failed assertion leaves this helper before the indexing below could run past the end,
    // though the calling test goes on.
    ASSERT_LT(wait, waits.size());
    EXPECT_EQ(waits[wait].row, row) << "at wait " << wait;
    EXPECT_EQ(waits[wait].column, column) << "at wait " << wait;
  }

  ScreenModel screen;
  std::vector<AtWait> waits;
};

TEST_F(LineInput, TypedTextFollowsThePromptAndEnterEndsTheLine) {
  EXPECT_EQ(input(typing("abc") + Keys{kEnter}), "abc");
  EXPECT_EQ(cells(10, 1, 37), kPrompt + "abc");
  EXPECT_EQ(cells(10, 38, 43), std::string(43, ' '));  // nothing added after the typing
  expectCursorAt(11, 1);
}

TEST_F(LineInput, EnterAloneGivesTheEmptyAnswer) {
  EXPECT_EQ(input({kEnter}), "");
  expectCursorAt(11, 1);
}

// The 46 characters fill columns 35 to 80, and the last one already moves the cursor to row 11.
// Enter then goes one row further, to row 12.
TEST_F(LineInput, ALineThatFillsTheRowEndsTwoRowsDown) {
  EXPECT_EQ(input(typing(std::string(46, 'x')) + Keys{kEnter}), std::string(46, 'x'));
  EXPECT_EQ(screen.cell(10, 80).character, 'x');
  expectCursorAt(12, 1);
}

TEST_F(LineInput, BackspaceAfterColumn80BlanksThatCellAndStaysOnIt) {
  // The 46th character goes into column 80 and leaves the cursor on row 11.
  EXPECT_EQ(input(typing(std::string(45, 'x') + "y") + Keys{kBackspace, kEnter}), std::string(45, 'x'));
  // Wait 46 comes after the 46th character and wait 47 after the Backspace. The cursor returns to
  // column 80 itself, not to 79, so Enter leads to row 11 only.
  expectWaitAt(46, 11, 1);
  expectWaitAt(47, 10, 80);
  EXPECT_EQ(screen.cell(10, 80).character, ' ');
  EXPECT_EQ(screen.cell(10, 79).character, 'x');
  expectCursorAt(11, 1);
}

TEST_F(LineInput, ErasingCrossesBackOverTheRowEnd) {
  // 50 characters: 46 on row 10, 4 on row 11; six erases go back to column 79 of row 10.
  const std::string typed = std::string(44, 'a') + "bcdefg";
  // Left erases just as Backspace does; it does not merely move the cursor. The 50 characters less
  // 3 and 3 leave the 44 that are answered.
  EXPECT_EQ(input(typing(typed) + repeated(kBackspace, 3) + repeated(kLeft, 3) + Keys{kEnter}),
            std::string(44, 'a'));
  EXPECT_EQ(cells(10, 35, 46), std::string(44, 'a') + "  ");
  EXPECT_EQ(cells(11, 1, 80), std::string(80, ' '));
}

TEST_F(LineInput, EraseStopsAtAnEmptyLineAndNeverTouchesThePrompt) {
  // The first three keys meet an empty line, and of the last three Backspaces only one has a
  // character to erase. The other five must do nothing.
  EXPECT_EQ(input(Keys{kBackspace, kLeft, kEscape} + typing("a") + repeated(kBackspace, 3) + Keys{kEnter}),
            "");
  EXPECT_EQ(cells(10, 1, 34), kPrompt);
  EXPECT_EQ(screen.cell(10, kTypingColumn).character, ' ');
}

TEST_F(LineInput, EscAfterAWrappedAnswerBlanksItAllAndTypingStartsAfresh) {
  EXPECT_EQ(input(typing(std::string(60, 'w')) + Keys{kEscape} + typing("ok") + Keys{kEnter}), "ok");
  // Of the 60 characters 46 stand on row 10 and 14 on row 11, which puts the cursor in column 15.
  // One Esc then clears both rows back to the end of the prompt.
  expectWaitAt(60, 11, 15);
  expectWaitAt(61, 10, kTypingColumn);
  EXPECT_EQ(cells(10, 35, 46), "ok" + std::string(44, ' '));
  EXPECT_EQ(cells(11, 1, 80), std::string(80, ' '));
}

TEST_F(LineInput, TheLineHoldsAtMost255CharactersAndBackspaceStillWorks) {
  const std::string full(255, 'f');
  // 255 characters from column 35 of row 10: 46 + 80 + 80 + 49, the last in column 49 of row 13.
  EXPECT_EQ(
      input(typing(full) + typing("ghij") + Keys{kBackspace} + typing("Z") + typing("more") + Keys{kEnter}),
      std::string(254, 'f') + "Z");
  EXPECT_EQ(screen.cell(13, 48).character, 'f');
  EXPECT_EQ(screen.cell(13, 49).character, 'Z');
  EXPECT_EQ(cells(13, 50, 31), std::string(31, ' '));  // the refused keys showed nothing
  expectCursorAt(14, 1);
}

TEST_F(LineInput, KeysOutsideTheTableDoNothing) {
  // The character 127 here is not the Backspace key: the decoder gives that a kind of its own.
  // Break has no effect as a key either, because a break ends the input through an exception from
  // the key wait.
  const Keys ignored = {kF1,
                        kBreak,
                        Key{KeyKind::Ignored, 9},
                        Key{KeyKind::Ignored, 0},
                        ch(127),
                        ch(0x84),  // CP437 "ä"
                        ch(0xC3),
                        ch(31),
                        ch(0)};
  EXPECT_EQ(input(typing("a") + ignored + typing("b") + Keys{kEnter}), "ab");
  EXPECT_EQ(cells(10, 35, 3), "ab ");
}

TEST_F(LineInput, TheCursorIsShownWhileTypingAndPutBackAfter) {
  for (bool visibleBefore : {false, true}) {
    // Each round starts again from a clean screen with the cursor at row 10; otherwise the second
    // prompt would follow on from the first.
    SetUp();
    screen.setCursorVisible(visibleBefore);
    input(typing("ab") + Keys{kEnter});
    ASSERT_EQ(waits.size(), 3u);
    for (const AtWait& wait : waits) EXPECT_TRUE(wait.visible);
    EXPECT_EQ(screen.cursorVisible(), visibleBefore);
  }
}

TEST_F(LineInput, ABreakRequestMidLinePutsTheCursorBackToo) {
  // Hidden beforehand, since the editor shows the cursor while it waits. Had it been visible
  // already, a cursor not put back would go unnoticed.
  screen.setCursorVisible(false);
  BreakingKeys keys;
  EXPECT_THROW(promptedInput(screen, keys, kPrompt, AnswerRule::FirstField), ProgramEnd);
  EXPECT_FALSE(screen.cursorVisible());
}

TEST_F(LineInput, TheRuleDecidesWhetherCommasEndTheAnswer) {
  EXPECT_EQ(input(typing("run.bin,old.bin") + Keys{kEnter}, AnswerRule::FirstField), "run.bin");
  SetUp();
  EXPECT_EQ(input(typing("  COM1:9600,e,7,2") + Keys{kEnter}, AnswerRule::WholeLine), "COM1:9600,e,7,2");
}

TEST_F(LineInput, TypingOnRow24ScrollsAndErasingFollowsTheScroll) {
  // The line starts on the row that scrolls when it overflows, so the editor must move its idea of
  // the line's start up with the text. Otherwise Backspace would blank column 80 of row 24 instead
  // of row 23.
  screen.moveCursor(24, 1);
  EXPECT_EQ(input(typing(std::string(45, 'q') + "r") + Keys{kBackspace, kEnter}), std::string(45, 'q'));
  // The 46th character went into column 80 of row 24 and scrolled the line up to row 23.
  EXPECT_EQ(cells(23, 1, 34), kPrompt);
  expectWaitAt(46, 24, 1);
  expectWaitAt(47, 23, 80);
  EXPECT_EQ(screen.cell(23, 80).character, ' ');
  EXPECT_EQ(screen.cell(23, 79).character, 'q');
}

TEST_F(LineInput, APastedLineThroughTheDecoderKeepsOnly255Characters) {
  // 10,000 bytes with NULs and CR LF line ends, as a paste arrives from the terminal.
  std::string paste;
  // Every tenth byte is a NUL, which decodes to an ignored key and must take no place in the line.
  for (int i = 0; i < 10000; ++i) paste += (i % 10 == 9) ? '\0' : static_cast<char>('a' + i % 26);
  // The pair must decode to a single Enter; a second one would stay in the script and fail the
  // check for unread keys.
  paste += "\r\n";
  KeyDecoder decoder(TerminalFlavour::Standard);
  Keys keys;
  decoder.feed(paste, keys);
  std::string expected;
  // Ten bytes hold nine letters, so 280 bytes give 252 letters and the next three complete the
  // 255. The rest of the paste is refused up to the Enter.
  for (int i = 0; expected.size() < 255; ++i) {
    if (i % 10 != 9) expected += static_cast<char>('a' + i % 26);
  }
  EXPECT_EQ(input(keys), expected);
}

struct AnswerCase {
  const char* line;
  AnswerRule rule;
  const char* answer;
};

void PrintTo(const AnswerCase& c, std::ostream* os) {
  *os << '[' << c.line << "] " << (c.rule == AnswerRule::FirstField ? "FirstField" : "WholeLine");
}

class TakeAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(TakeAnswer, TakesTheAnswerFromTheTypedLine) {
  EXPECT_EQ(takeAnswer(GetParam().line, GetParam().rule), GetParam().answer);
}

constexpr AnswerRule FF = AnswerRule::FirstField;
constexpr AnswerRule WL = AnswerRule::WholeLine;

// A quote counts only as the first character after leading blanks. The answer is then the text up
// to the closing quote, or to the end of the line if there is none, and the rest is dropped under
// both rules: "a, b" followed by c,d gives a, b. A quote further in, as in a"b,c, is an ordinary
// character, and the comma then ends the answer under FirstField alone.
INSTANTIATE_TEST_SUITE_P(
    Lines, TakeAnswer,
    ::testing::Values(
        AnswerCase{"", FF, ""}, AnswerCase{"", WL, ""}, AnswerCase{"   ", FF, ""}, AnswerCase{"   ", WL, ""},
        AnswerCase{",abc", FF, ""}, AnswerCase{"  ,abc", FF, ""}, AnswerCase{",abc", WL, ",abc"},
        AnswerCase{"abc", FF, "abc"}, AnswerCase{"  abc  ", FF, "abc  "},  // trailing blanks stay
        AnswerCase{" x ,y", FF, "x "}, AnswerCase{"a.dat,b.dat", FF, "a.dat"},
        AnswerCase{"a.dat,b.dat", WL, "a.dat,b.dat"}, AnswerCase{"COM1:4800,n,8,1", FF, "COM1:4800"},
        AnswerCase{"COM1:4800,n,8,1", WL, "COM1:4800,n,8,1"},
        AnswerCase{" COM2:9600,e,7,2 ", WL, "COM2:9600,e,7,2 "}, AnswerCase{"\"a, b\"c,d", FF, "a, b"},
        AnswerCase{"\"a, b\"c,d", WL, "a, b"}, AnswerCase{"  \" open to the end", FF, " open to the end"},
        AnswerCase{"\"\"", FF, ""}, AnswerCase{"\"", WL, ""}, AnswerCase{"a\"b,c", FF, "a\"b"},
        AnswerCase{"a\"b,c", WL, "a\"b,c"}, AnswerCase{"\tx", FF, "\tx"}));  // only blanks are skipped

}  // namespace
}  // namespace sorvel
