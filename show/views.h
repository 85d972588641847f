#pragma once
// The two ways captured bytes are shown: as text lines, each with the time
// of its first byte, and as rows in the layout of `hexdump -C` with the time
// of each row's first byte.  Both take the bytes in runs that share one time
// and append to a string, so they are tested without files or a terminal.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "show/shipped.h"
#include "show/timing.h"

namespace sorvel::show {

using Bytes = std::span<const std::uint8_t>;

// A byte as a line shows it: printable ASCII and TAB as they are, every
// other byte, and the backslash itself, as `\xHH` in upper case hex, so
// that each backslash shown starts an escape.
void appendEscaped(std::string& out, std::uint8_t byte);

// Whether a line carries a time column: a file without timing shows none; in
// a file with timing, a line before its first record has a blank column.
enum class TimeColumn { None, Shown };

class LineView {
 public:
  // The column for the lines that start from here on (set per file).
  void setTimeColumn(TimeColumn column) { column_ = column; }
  // Plain lines, or one JSON object or logfmt line per line (no column).
  void setFormat(LineFormat format) { format_ = format; }
  // The file the bytes from here on come from: `shown` is its name in a
  // shipped line, `cursorName` and `series` what a cursor names it by.
  void setFile(std::string shown, std::string cursorName, std::optional<Micros> series);

  // Bytes from `offset` that share `time` (nullopt: no time).  A line that
  // starts among them is shown when `linesShown`, else passed over up to its LF.
  void add(std::uint64_t offset, Bytes bytes, std::optional<Micros> time, bool linesShown, std::string& out);
  // The same, right after the bytes before.
  void add(Bytes bytes, std::optional<Micros> time, bool linesShown, std::string& out) {
    add(position_, bytes, time, linesShown, out);
  }
  // The rest of the open line only, up to and including its LF: returns how
  // many bytes that took (all of them when the line does not end here).
  std::size_t continueLine(std::uint64_t offset, Bytes bytes, std::string& out);
  std::size_t continueLine(Bytes bytes, std::string& out) { return continueLine(position_, bytes, out); }

  // The bytes from here on are the middle of a line that is not shown.
  void enterHiddenLine();
  // The bytes from here on start a new line, ending the open one.
  void startNewLine(std::string& out);

  bool lineOpen() const { return state_ != State::AtLineStart; }
  bool shownLineOpen() const { return state_ == State::InShownLine; }
  // Ends the open line: a CR held for an LF that never came is shown.
  void finish(std::string& out);
  // The place after the last line shown (its LF, or its last byte when
  // finish() ended it), once a line has been shown.
  const std::optional<Cursor>& lastLineEnd() const { return lastEnd_; }

 private:
  enum class State { AtLineStart, InShownLine, InHiddenLine };
  void startLine(std::optional<Micros> time, bool shown, std::string& out);
  // One byte of an open line; returns true when it was the line's LF.
  bool addToLine(std::uint8_t byte, std::string& out);
  void endShownLine(std::string& out);
  // Where a shown line's text goes: the output, or the line held whole.
  std::string& textOut(std::string& out) { return format_ == LineFormat::Plain ? out : held_; }

  TimeColumn column_ = TimeColumn::None;
  LineFormat format_ = LineFormat::Plain;
  State state_ = State::AtLineStart;
  bool heldCr_ = false;
  std::uint64_t position_ = 0;  // the offset of the next byte
  std::string file_;
  std::string cursorName_;
  std::optional<Micros> series_;
  // The open line's start, for a shipped line.
  std::string lineFile_;
  std::uint64_t lineOffset_ = 0;
  std::optional<Micros> lineTime_;
  std::string held_;
  std::optional<Cursor> lastEnd_;
};

// Rows of 16 bytes: `%08x`, two spaces, the time and two more spaces (when
// the file has a time column), two groups of eight `%02x ` and `|ascii|`;
// after the last row the offset past the last byte.  Every row is shown,
// even one equal to the row before (hexdump -C would print `*`): each row
// has its own time.
class HexView {
 public:
  // Starts a file's rows; a file's last row and end offset are shown by
  // finish(), which the next begin() calls too.
  void begin(TimeColumn column, std::string& out);
  // Bytes from `offset` that share `time`.  Bytes not right after the
  // previous ones (a range left out) start a new row at their offset.
  void add(std::uint64_t offset, Bytes bytes, std::optional<Micros> time, std::string& out);
  void finish(std::string& out);

 private:
  void flushRow(std::string& out);

  TimeColumn column_ = TimeColumn::None;
  bool started_ = false;  // any byte since begin()
  std::uint64_t rowOffset_ = 0;
  std::optional<Micros> rowTime_;
  std::uint8_t row_[16] = {};
  std::size_t rowSize_ = 0;
};

}  // namespace sorvel::show
