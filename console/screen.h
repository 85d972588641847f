#pragma once
// The 25x80 text screen as a plain in-memory model: CP437 cells, one cursor,
// and the wrap and scroll rules of the program's screen.  It is the truth; the
// renderer only copies it to the terminal, so these rules are tested here.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace sorvel {

struct Cell {
  std::uint8_t character = ' ';
  std::uint8_t attribute = 7;  // light grey on black: the terminal's default colours
  bool operator==(const Cell&) const = default;
};

class ScreenModel {
 public:
  static constexpr int kRows = 25;
  static constexpr int kColumns = 80;
  static constexpr int kScrollRows = 24;  // rows 1..24 scroll, row 25 never does
  static constexpr std::size_t kCellCount = std::size_t{kRows} * kColumns;

  ScreenModel();

  // All 25 rows blank (attribute 7), cursor to row 1, column 1.
  void clearScreen();
  // The core of printing: 7 rings the bell (no move), 13 makes a new line,
  // any other byte is stored at the cursor and the cursor advances; writing
  // into column 80 makes the new line at once (no pending wrap).
  void writeCharacter(std::uint8_t byte);
  // writeCharacter for each byte, without the fit test (prompts, fatal report).
  void writeBytes(std::string_view bytes);
  // The fit test, then writeBytes: an item with (column-1)+length > 80 starts
  // on a new line first, even from column 1.  No break test here.
  void printFitted(std::string_view item);
  // Column 1; rows 1..23 move down; row 24 scrolls rows 1..24; row 25 goes
  // to row 24 and scrolls rows 1..24 (row 25 keeps its text).
  void newLine();
  // Raises 5 when row is outside 1..25 or column outside 1..80.
  void moveCursor(int row, int column);
  // One column left; from column 1 to column 80 of the row above; nothing at 1,1.
  void cursorLeft();

  int cursorRow() const { return row_; }
  int cursorColumn() const { return column_; }
  bool cursorVisible() const { return cursorVisible_; }
  void setCursorVisible(bool visible);

  // 1-based row and column.
  const Cell& cell(int row, int column) const { return cells_[index(row, column)]; }
  // The 80 CP437 bytes of a row, for tests and diagnostics.
  std::string rowText(int row) const;

  // Called for every byte 7 written; the bell may wait for room in its queue.
  void setBellHandler(std::function<void()> handler) { bellHandler_ = std::move(handler); }
  // Called when the model changes after the renderer last took a frame (once
  // per frame at most, so an echoed byte costs a flag test).
  void setChangeHandler(std::function<void()> handler) { changeHandler_ = std::move(handler); }
  bool changedSinceDrawn() const { return changed_; }
  // Whether a cell of `row` may have changed since the renderer last took a
  // frame, so that a frame compares only those rows with what it drew.
  bool rowChangedSinceDrawn(int row) const { return (changedRows_ & rowBit(row)) != 0; }
  void markDrawn() {
    changed_ = false;
    changedRows_ = 0;
  }

 private:
  static constexpr int index(int row, int column) { return (row - 1) * kColumns + (column - 1); }
  static constexpr std::uint32_t rowBit(int row) { return std::uint32_t{1} << (row - 1); }
  static constexpr std::uint32_t kAllRows = (std::uint32_t{1} << kRows) - 1;
  static constexpr std::uint32_t kScrollingRows = (std::uint32_t{1} << kScrollRows) - 1;
  static_assert(kRows <= 32, "one bit per row");
  void scrollUp();
  void noteChange() {
    if (!changed_) {
      changed_ = true;
      if (changeHandler_) changeHandler_();
    }
  }

  std::array<Cell, kCellCount> cells_{};
  int row_ = 1;
  int column_ = 1;
  bool cursorVisible_ = true;
  bool changed_ = true;
  std::uint32_t changedRows_ = kAllRows;
  std::function<void()> bellHandler_;
  std::function<void()> changeHandler_;
};

}  // namespace sorvel
