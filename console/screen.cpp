/*
 * Keeps the cell grid, the cursor and the per-row change bits in step as text is printed. Printing
 * passes through writeCharacter, which calls newLine at a carriage return or past column 80, and
 * newLine scrolls once the cursor is on row 24 or 25. Row bits are set before noteChange, since
 * that may call straight into the change handler.
 */
#include "console/screen.h"

#include <algorithm>

#include "events/error_locations.h"
#include "events/errors.h"

namespace sorvel {

namespace {

constexpr std::uint8_t kBellByte = 7;
constexpr std::uint8_t kCarriageReturn = 13;
constexpr Cell kBlank{};

}  // namespace

ScreenModel::ScreenModel() = default;

void ScreenModel::clearScreen() {
  cells_.fill(kBlank);
  changedRows_ = kAllRows;
  row_ = 1;
  column_ = 1;
  noteChange();
}

void ScreenModel::writeCharacter(std::uint8_t byte) {
  switch (byte) {
    case kBellByte:
      if (bellHandler_) bellHandler_();
      return;
    case kCarriageReturn:
      newLine();
      return;
    default:
      break;
  }
  cells_[index(row_, column_)] = Cell{byte, kBlank.attribute};
  changedRows_ |= rowBit(row_);
  noteChange();
  // column_ is 81 only until this test, so the next write always indexes a real cell.
  if (++column_ > kColumns) newLine();
}

void ScreenModel::writeBytes(std::string_view bytes) {
  for (char c : bytes) writeCharacter(static_cast<std::uint8_t>(c));
}

void ScreenModel::printFitted(std::string_view item) {
  if (item.empty()) return;
  // At column 75 an item of 6 bytes still fits (74 + 6 = 80); 7 bytes make 81 and start a new
  // line.
  if ((column_ - 1) + item.size() > static_cast<std::size_t>(kColumns)) newLine();
  writeBytes(item);
}

void ScreenModel::newLine() {
  column_ = 1;
  if (row_ < kScrollRows) {
    ++row_;
  } else {
    // Row 24 and row 25 both end on row 24 with the scrolling region moved up.
    row_ = kScrollRows;
    scrollUp();
  }
  noteChange();
}

void ScreenModel::scrollUp() {
  Cell* firstRow = cells_.data();
  Cell* lastRow = cells_.data() + index(kScrollRows, 1);
  // Rows 2..24 move onto rows 1..23. The ranges overlap, which a forward copy allows because the
  // destination starts first.
  std::copy(firstRow + kColumns, lastRow + kColumns, firstRow);
  std::fill(lastRow, lastRow + kColumns, kBlank);
  changedRows_ |= kScrollingRows;
}

void ScreenModel::moveCursor(int row, int column) {
  if (row < 1 || row > kRows || column < 1 || column > kColumns) {
    raiseError(err::IllegalCall, loc::MoveCursorOutside);
  }
  row_ = row;
  column_ = column;
  // No row bit is set: a cursor move alters no cell, so the next frame has no row to compare for
  // it.
  noteChange();
}

void ScreenModel::cursorLeft() {
  if (column_ > 1) {
    --column_;
  } else if (row_ > 1) {
    --row_;
    column_ = kColumns;
  } else {
    return;
  }
  noteChange();
}

void ScreenModel::setCursorVisible(bool visible) {
  if (visible == cursorVisible_) return;
  cursorVisible_ = visible;
  noteChange();
}

std::string ScreenModel::rowText(int row) const {
  std::string text(kColumns, ' ');
  for (int column = 1; column <= kColumns; ++column) {
    text[column - 1] = static_cast<char>(cell(row, column).character);
  }
  return text;
}

}  // namespace sorvel
