/*
 * Checks the screen model on its own, without a terminal: where bytes land, how the cursor moves,
 * when rows 1 to 24 scroll and what is reported as changed. The fixture starts each test with a
 * blank screen, the cursor at 1,1 and a bell counter. Most tests place the cursor, make one call
 * and compare cells, row text and cursor. The last two cover what a renderer relies on:
 * markDrawn() resets the change state, and later changes run the handler and mark rows.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "console/screen.h"
#include "events/errors.h"

namespace sorvel {
namespace {

class ScreenModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    screen.setBellHandler([this] { ++bells; });
    screen.clearScreen();
  }
  // Row r holds a letter of its own in every column, so moved rows can be told apart.
  void fillRowsWithTheirLetters() {
    // One byte short of a full row on purpose: a byte in column 80 of row 24 or 25 would scroll
    // the rows just filled. Row 1 gets 'A', row 24 'X' and row 25 'Y'.
    for (int row = 1; row <= ScreenModel::kRows; ++row) {
      screen.moveCursor(row, 1);
      screen.writeBytes(std::string(ScreenModel::kColumns - 1, static_cast<char>('A' + row - 1)));
    }
  }
  // A filled row as rowText() gives it: 79 letters and the blank left in column 80.
  static std::string rowOf(char letter) { return std::string(ScreenModel::kColumns - 1, letter) + ' '; }
  void expectCursor(int row, int column) {
    EXPECT_EQ(screen.cursorRow(), row);
    EXPECT_EQ(screen.cursorColumn(), column);
  }

  ScreenModel screen;
  int bells = 0;
};

struct FitCase {
  const char* what;
  int row, column;            // cursor before the item
  int length;                 // an item of this many 'x'
  int firstRow, firstColumn;  // where its first byte lands
  int endRow, endColumn;      // the cursor after it
};

class PrintFittedTest : public ScreenModelTest, public ::testing::WithParamInterface<FitCase> {};

TEST_P(PrintFittedTest, ItemStartsWhereItFitsAndCursorEndsAfterIt) {
  const FitCase& c = GetParam();
  screen.moveCursor(c.row, c.column);
  screen.printFitted(std::string(c.length, 'x'));
  EXPECT_EQ(screen.cell(c.firstRow, c.firstColumn).character, 'x');
  if (c.firstColumn > 1) {
    // A blank to the left shows that the item did not start any earlier.
    EXPECT_EQ(screen.cell(c.firstRow, c.firstColumn - 1).character, ' ');
  }
  // An item moved to the next row must leave nothing behind on the row it came from.
  if (c.firstRow != c.row) {
    EXPECT_EQ(screen.rowText(c.row), std::string(80, ' '));
  }
  expectCursor(c.endRow, c.endColumn);
}

// An item fits when the columns before the cursor plus its length are at most 80. From column 75,
// 74 + 6 = 80 stays and 74 + 10 = 84 moves down. An item of 81 fits nowhere, so it starts on row
// 6, fills it and puts its last byte on row 7, ending at 7,2.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrintFittedTest,
    ::testing::Values(FitCase{"title of 54 from column 1", 3, 1, 54, 3, 1, 3, 55},
                      FitCase{"79 from column 1 stays on the row", 5, 1, 79, 5, 1, 5, 80},
                      FitCase{"80 from column 1 ends on the next row", 5, 1, 80, 5, 1, 6, 1},
                      FitCase{"81 from column 1 starts on a new line", 5, 1, 81, 6, 1, 7, 2},
                      FitCase{"10 from column 75 moves to the next row", 5, 75, 10, 6, 1, 6, 11},
                      FitCase{"6 from column 75 fills the row", 5, 75, 6, 5, 75, 6, 1},
                      FitCase{"1 in column 80 fits", 5, 80, 1, 5, 80, 6, 1},
                      FitCase{"on row 25 a full row scrolls to row 24", 25, 1, 80, 25, 1, 24, 1}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so the description is rewritten
      // to suit; descriptions must stay distinct after that.
      std::string name = info.param.what;
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

TEST_F(ScreenModelTest, NewLineAfterPrintingMovesOneOrTwoRows) {
  // 79 bytes leave the cursor in column 80 of row 1, so the new line goes to row 2. 80 bytes have
  // already moved it to row 3, so the next new line leaves that row blank and goes to row 4.
  screen.printFitted(std::string(79, '-'));
  screen.newLine();
  expectCursor(2, 1);
  screen.printFitted(std::string(80, '='));
  screen.newLine();
  expectCursor(4, 1);
  EXPECT_EQ(screen.rowText(2), std::string(80, '='));
  EXPECT_EQ(screen.rowText(3), std::string(80, ' '));
}

TEST_F(ScreenModelTest, EmptyItemPrintsNothingAndKeepsTheCursor) {
  screen.moveCursor(7, 80);
  screen.printFitted("");
  expectCursor(7, 80);
}

TEST_F(ScreenModelTest, BellCountsInTheFitTestButNeitherWritesNorMoves) {
  screen.moveCursor(4, 80);
  screen.printFitted("\a");  // 79 + 1 fits
  EXPECT_EQ(bells, 1);
  expectCursor(4, 80);
  // The bell takes part in the length, so the line is broken before anything is processed and 'X'
  // lands on row 5, although it alone would have fitted in column 80.
  screen.printFitted("\aX");  // 79 + 2 does not
  EXPECT_EQ(bells, 2);
  EXPECT_EQ(screen.cell(5, 1).character, 'X');
  EXPECT_EQ(screen.cell(4, 80).character, ' ');
}

TEST_F(ScreenModelTest, MessageAfterBellStartsInTheSameColumn) {
  screen.moveCursor(6, 1);
  screen.printFitted("\a");
  screen.printFitted("Sarjaliit\x84nt\x84vika");
  EXPECT_EQ(bells, 1);
  // The text comes back as the raw bytes written, one per cell: 9 + 1 + 2 + 1 + 4 = 17.
  EXPECT_EQ(screen.rowText(6).substr(0, 17), "Sarjaliit\x84nt\x84vika");
}

TEST_F(ScreenModelTest, BellWithoutHandlerIsHarmless) {
  ScreenModel bare;
  bare.writeCharacter(7);
  EXPECT_EQ(bare.cursorColumn(), 1);
}

TEST_F(ScreenModelTest, CarriageReturnMakesANewLine) {
  screen.moveCursor(2, 10);
  // 'a' and 'b' take columns 10 and 11; the carriage return goes down to row 3 as well as back to
  // column 1.
  screen.writeBytes("ab\rcd");
  EXPECT_EQ(screen.cell(2, 11).character, 'b');
  EXPECT_EQ(screen.cell(3, 1).character, 'c');
  expectCursor(3, 3);
}

TEST_F(ScreenModelTest, OtherControlBytesAreStoredLikeCharacters) {
  // The length is given because the first byte is zero and would end the string. Line feed, escape
  // and backspace each take a cell and move the cursor one column on.
  screen.writeBytes(std::string("\x00\x0a\x1b\x08", 4));
  EXPECT_EQ(screen.cell(1, 1).character, 0x00);
  EXPECT_EQ(screen.cell(1, 2).character, 0x0a);
  EXPECT_EQ(screen.cell(1, 3).character, 0x1b);
  EXPECT_EQ(screen.cell(1, 4).character, 0x08);
  expectCursor(1, 5);
}

TEST_F(ScreenModelTest, WritingStoresAttributeSeven) {
  screen.writeBytes("\x8e\xff");
  EXPECT_EQ(screen.cell(1, 1), (Cell{0x8e, 7}));
  EXPECT_EQ(screen.cell(1, 2), (Cell{0xff, 7}));
}

TEST_F(ScreenModelTest, WritingIntoColumn80OfRow24ScrollsRows1To24AtOnce) {
  fillRowsWithTheirLetters();
  screen.moveCursor(24, 80);
  screen.writeCharacter('Z');
  // The scroll comes with the byte itself, not with the next one: row 24 moves to row 23 with its
  // 'Z', row 24 becomes blank and the cursor waits at its start.
  expectCursor(24, 1);
  EXPECT_EQ(screen.rowText(1), rowOf('B'));
  EXPECT_EQ(screen.rowText(23), std::string(79, 'X') + 'Z');
  EXPECT_EQ(screen.rowText(24), std::string(80, ' '));
  EXPECT_EQ(screen.rowText(25), rowOf('Y'));
}

struct NewLineCase {
  int row;
  int endRow;
  bool scrolls;
};

class NewLineTest : public ScreenModelTest, public ::testing::WithParamInterface<NewLineCase> {};

// Row 25 lies outside the scrolling region. A new line from it scrolls rows 1 to 24 just as one
// from row 24 does, and both end at 24,1.
TEST_P(NewLineTest, MovesDownOrScrollsTheRegionButNeverRow25) {
  const NewLineCase& c = GetParam();
  fillRowsWithTheirLetters();
  screen.moveCursor(c.row, 40);
  screen.newLine();
  expectCursor(c.endRow, 1);
  EXPECT_EQ(screen.rowText(1), rowOf(c.scrolls ? 'B' : 'A'));
  EXPECT_EQ(screen.rowText(24), c.scrolls ? std::string(80, ' ') : rowOf('X'));
  EXPECT_EQ(screen.rowText(25), rowOf('Y'));
}

INSTANTIATE_TEST_SUITE_P(Rows, NewLineTest,
                         ::testing::Values(NewLineCase{1, 2, false}, NewLineCase{23, 24, false},
                                           NewLineCase{24, 24, true}, NewLineCase{25, 24, true}));

TEST_F(ScreenModelTest, WritingIntoColumn80OfRow25KeepsRow25AndScrollsAbove) {
  fillRowsWithTheirLetters();
  screen.moveCursor(25, 80);
  screen.writeCharacter('!');
  // There is no row below 25, so the cursor goes to row 24, which the scroll has just blanked. Row
  // 25 keeps its text and the new byte.
  expectCursor(24, 1);
  EXPECT_EQ(screen.rowText(25), std::string(79, 'Y') + '!');
  EXPECT_EQ(screen.rowText(23), rowOf('X'));
}

TEST_F(ScreenModelTest, ClearScreenBlanksAll25RowsAndHomesTheCursor) {
  fillRowsWithTheirLetters();
  screen.clearScreen();
  for (int row = 1; row <= ScreenModel::kRows; ++row) {
    for (int column = 1; column <= ScreenModel::kColumns; ++column)
      ASSERT_EQ(screen.cell(row, column), Cell{});
  }
  expectCursor(1, 1);
}

struct Position {
  int row, column;
};

class MoveCursorOutsideTest : public ScreenModelTest, public ::testing::WithParamInterface<Position> {};

TEST_P(MoveCursorOutsideTest, RaisesIllegalCallAndStays) {
  // A position other than 1,1 makes it visible if a failed move reset the cursor or changed just
  // one coordinate.
  screen.moveCursor(9, 33);
  try {
    screen.moveCursor(GetParam().row, GetParam().column);
    // Reached only if nothing was raised; it ends the test at once.
    FAIL() << "no error raised";
  } catch (const RaisedError& e) {
    EXPECT_EQ(e.code, err::IllegalCall);
    EXPECT_GE(e.location, 100u);
    EXPECT_LE(e.location, 199u);
  }
  expectCursor(9, 33);
}

INSTANTIATE_TEST_SUITE_P(Positions, MoveCursorOutsideTest,
                         ::testing::Values(Position{0, 1}, Position{26, 1}, Position{1, 0}, Position{1, 81},
                                           Position{-1, 40}, Position{0, 0}));

TEST_F(ScreenModelTest, MoveCursorReachesEveryCorner) {
  // 1,1 comes last because the cursor starts there, and a move to it at the beginning would prove
  // nothing.
  for (Position p : {Position{25, 1}, Position{25, 80}, Position{1, 80}, Position{1, 1}}) {
    screen.moveCursor(p.row, p.column);
    expectCursor(p.row, p.column);
  }
}

struct LeftCase {
  Position from, to;
};

class CursorLeftTest : public ScreenModelTest, public ::testing::WithParamInterface<LeftCase> {};

TEST_P(CursorLeftTest, MovesLeftOrToTheEndOfTheRowAbove) {
  const LeftCase& c = GetParam();
  screen.moveCursor(c.from.row, c.from.column);
  screen.cursorLeft();
  expectCursor(c.to.row, c.to.column);
}

// From column 1 the cursor goes to column 80 of the row above, also from row 25 into the scrolling
// region; at 1,1 there is nowhere to go and it stays.
INSTANTIATE_TEST_SUITE_P(Positions, CursorLeftTest,
                         ::testing::Values(LeftCase{{12, 1}, {11, 80}}, LeftCase{{1, 1}, {1, 1}},
                                           LeftCase{{1, 2}, {1, 1}}, LeftCase{{5, 80}, {5, 79}},
                                           LeftCase{{25, 1}, {24, 80}}));

// The model wraps as soon as column 80 is written, unlike a terminal that holds the wrap until the
// next glyph.
TEST_F(ScreenModelTest, CursorRowIsTheNextRowRightAfterColumn80) {
  screen.moveCursor(13, 80);
  screen.writeCharacter('e');
  EXPECT_EQ(screen.cursorRow(), 14);
}

TEST_F(ScreenModelTest, ChangeHandlerRunsOnlyWhenADrawnModelChanges) {
  int calls = 0;
  screen.setChangeHandler([&calls] { ++calls; });
  screen.markDrawn();
  screen.writeBytes("many bytes, one call");
  screen.newLine();
  // The first change after markDrawn() runs the handler; the ones that follow before the next
  // markDrawn() stay silent.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(screen.changedSinceDrawn());

  screen.markDrawn();
  screen.writeCharacter(7);       // a bell changes nothing on the screen
  screen.setCursorVisible(true);  // already visible
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(screen.changedSinceDrawn());

  // The plus turns each lambda into a function pointer, giving the list a single type. The order
  // matters: the cursor is at 2,1 here, so cursorLeft() really moves it, and the move to 3,3 is a
  // change as well.
  for (auto change : {+[](ScreenModel& s) { s.cursorLeft(); }, +[](ScreenModel& s) { s.moveCursor(3, 3); },
                      +[](ScreenModel& s) { s.setCursorVisible(false); },
                      +[](ScreenModel& s) { s.clearScreen(); }, +[](ScreenModel& s) { s.newLine(); }}) {
    screen.markDrawn();
    change(screen);
    EXPECT_TRUE(screen.changedSinceDrawn());
  }
  // One call from the first part and one for each of the five changes, as markDrawn() runs before
  // every one.
  EXPECT_EQ(calls, 6);
}

// The renderer compares only the rows the model marks: a row whose cells
// changed and is not marked would keep showing its old text.
TEST_F(ScreenModelTest, RowsWithChangedCellsAreMarkedUntilDrawn) {
  struct RowCase {
    const char* what;
    void (*change)(ScreenModel&);
    int firstMarked, lastMarked;  // 0, 0: no row
  };
  const RowCase cases[] = {
      {"a byte on row 5", [](ScreenModel& s) { s.moveCursor(5, 10), s.writeCharacter('x'); }, 5, 5},
      {"a byte into column 80 of row 24 scrolls rows 1..24",
       [](ScreenModel& s) { s.moveCursor(24, 80), s.writeCharacter('x'); }, 1, 24},
      {"a byte on row 25", [](ScreenModel& s) { s.moveCursor(25, 1), s.writeCharacter('x'); }, 25, 25},
      {"a new line from row 25 scrolls rows 1..24", [](ScreenModel& s) { s.moveCursor(25, 3), s.newLine(); },
       1, 24},
      {"clearing marks every row", [](ScreenModel& s) { s.clearScreen(); }, 1, 25},
      {"a cursor move changes no cell", [](ScreenModel& s) { s.moveCursor(9, 9); }, 0, 0},
      {"a new line without scrolling changes no cell", [](ScreenModel& s) { s.newLine(); }, 0, 0},
      {"a bell changes no cell", [](ScreenModel& s) { s.writeCharacter(7); }, 0, 0},
      {"hiding the cursor changes no cell", [](ScreenModel& s) { s.setCursorVisible(false); }, 0, 0},
  };
  for (const RowCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The cursor goes home before markDrawn(), so the move itself does not count, and the plain
    // new line starts on row 1, where it cannot scroll.
    screen.moveCursor(1, 1);
    screen.markDrawn();
    for (int row = 1; row <= ScreenModel::kRows; ++row) EXPECT_FALSE(screen.rowChangedSinceDrawn(row)) << row;
    c.change(screen);
    for (int row = 1; row <= ScreenModel::kRows; ++row) {
      bool marked = row >= c.firstMarked && row <= c.lastMarked && c.firstMarked != 0;
      EXPECT_EQ(screen.rowChangedSinceDrawn(row), marked) << "row " << row;
    }
    // Undoes the case that hides the cursor, so that each case starts with it visible whatever the
    // order of the table.
    screen.setCursorVisible(true);
  }
}

}  // namespace
}  // namespace sorvel
