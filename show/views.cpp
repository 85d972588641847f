/*
 * Turns runs of bytes into text appended to a caller's string, keeping an unfinished line or row
 * between calls. In LineView, add() opens a line at its first byte, copies ordinary text in bulk
 * and passes other bytes to addToLine(), which closes the line at LF; continueLine() feeds just
 * the open line. HexView gathers bytes in a row buffer that flushRow() prints when it is full, at
 * a gap or at the end. Both need finish() after the last bytes, or a partial line or row stays
 * pending.
 */
#include "show/views.h"

namespace sorvel::show {

namespace {

constexpr std::uint8_t kLf = '\n';
constexpr std::uint8_t kCr = '\r';
constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";
constexpr std::size_t kRowBytes = 16;

bool printable(std::uint8_t byte) { return byte >= 32 && byte <= 126; }

bool shownAsIs(std::uint8_t byte) { return (printable(byte) && byte != '\\') || byte == '\t'; }

// How many bytes from the start a line shows as they are.
std::size_t plainRun(Bytes bytes) {
  // LF, CR and the backslash are not shown as they are, so a run stops before each of them and a
  // bulk append cannot cross a line end.
  std::size_t count = 0;
  while (count < bytes.size() && shownAsIs(bytes[count])) ++count;
  return count;
}

void appendTimeColumn(std::string& out, std::optional<Micros> time) {
  if (time) {
    out += formatMillis(*time);
  } else {
    out.append(kMillisWidth, ' ');
  }
}

void appendOffset(std::string& out, std::uint64_t offset) {
  char digits[16];
  int count = 0;
  // Digits come out lowest first and are reversed below. The do loop gives offset 0 one digit;
  // 0x1A2B is padded to 00001a2b, and offsets past 32 bits grow wider, up to the 16 digits that
  // fit.
  do {
    digits[count++] = kLowerHex[offset & 0xF];
    offset >>= 4;
  } while (offset != 0);
  for (int i = count; i < 8; ++i) out += '0';
  while (count > 0) out += digits[--count];
}

}  // namespace

void appendEscaped(std::string& out, std::uint8_t byte) {
  if (shownAsIs(byte)) {
    out += static_cast<char>(byte);
    return;
  }
  out += "\\x";
  out += kUpperHex[byte >> 4];
  out += kUpperHex[byte & 0xF];
}

void LineView::setFile(std::string shown, std::string cursorName, std::optional<Micros> series) {
  file_ = std::move(shown);
  cursorName_ = std::move(cursorName);
  series_ = series;
}

void LineView::startLine(std::optional<Micros> time, bool shown, std::string& out) {
  state_ = shown ? State::InShownLine : State::InHiddenLine;
  if (!shown) return;
  // Copied now because setFile() may change file_ before a line that goes on in the next file
  // ends.
  lineFile_ = file_;
  lineOffset_ = position_;
  lineTime_ = time;
  if (format_ != LineFormat::Plain || column_ == TimeColumn::None) return;
  appendTimeColumn(out, time);
  out += ' ';
}

void LineView::endShownLine(std::string& out) {
  if (format_ == LineFormat::Plain) {
    out += '\n';
  } else {
    appendShippedLine(out, format_, ShippedLine{lineTime_, lineFile_, lineOffset_, held_});
    held_.clear();
  }
  state_ = State::AtLineStart;
  // After an LF, position_ already counts it, so the cursor points at the next line's first byte.
  // It names the current file, which can differ from lineFile_.
  lastEnd_ = Cursor{cursorName_, position_, series_, lineTime_};
}

bool LineView::addToLine(std::uint8_t byte, std::string& out) {
  ++position_;
  if (state_ == State::InHiddenLine) {
    if (byte == kLf) state_ = State::AtLineStart;
    return byte == kLf;
  }
  std::string& text = textOut(out);
  // A held CR waits for the next byte to decide: in CR CR LF the first CR shows as \x0D and the
  // second is dropped.
  if (heldCr_) {
    heldCr_ = false;
    if (byte == kLf) {
      endShownLine(out);
      return true;
    }
    appendEscaped(text, kCr);
  }
  if (byte == kCr) {
    heldCr_ = true;
  } else if (byte == kLf) {
    endShownLine(out);
  } else {
    appendEscaped(text, byte);
  }
  return byte == kLf;
}

void LineView::add(std::uint64_t offset, Bytes bytes, std::optional<Micros> time, bool linesShown,
                   std::string& out) {
  position_ = offset;
  for (std::size_t at = 0; at < bytes.size();) {
    if (state_ == State::AtLineStart) startLine(time, linesShown, out);
    // Text as it is goes out in one append: most of a capture is plain text.
    const std::size_t plain = state_ == State::InShownLine && !heldCr_ ? plainRun(bytes.subspan(at)) : 0;
    if (plain > 0) {
      textOut(out).append(reinterpret_cast<const char*>(bytes.data() + at), plain);
      at += plain;
      position_ += plain;
    } else {
      addToLine(bytes[at++], out);
    }
  }
}

std::size_t LineView::continueLine(std::uint64_t offset, Bytes bytes, std::string& out) {
  position_ = offset;
  std::size_t taken = 0;
  while (taken < bytes.size() && state_ != State::AtLineStart) addToLine(bytes[taken++], out);
  return taken;
}

void LineView::enterHiddenLine() {
  heldCr_ = false;
  held_.clear();
  state_ = State::InHiddenLine;
}

void LineView::startNewLine(std::string& out) {
  finish(out);
  state_ = State::AtLineStart;
}

void LineView::finish(std::string& out) {
  // A hidden line ends without output and leaves lastEnd_ as it was.
  if (state_ == State::InShownLine) {
    if (heldCr_) appendEscaped(textOut(out), kCr);
    heldCr_ = false;
    endShownLine(out);
  }
  heldCr_ = false;
  state_ = State::AtLineStart;
}

void HexView::begin(TimeColumn column, std::string& out) {
  // Runs before column_ changes, so the previous file's last row keeps its own layout.
  finish(out);
  column_ = column;
}

void HexView::add(std::uint64_t offset, Bytes bytes, std::optional<Micros> time, std::string& out) {
  if (bytes.empty()) return;
  if (started_ && offset != rowOffset_ + rowSize_) {
    // flushRow() moves rowOffset_ on, so the new offset is set after it.
    flushRow(out);
    rowOffset_ = offset;
  }
  if (!started_) {
    started_ = true;
    rowOffset_ = offset;
  }
  for (std::uint8_t byte : bytes) {
    if (rowSize_ == 0) rowTime_ = time;
    row_[rowSize_++] = byte;
    if (rowSize_ == kRowBytes) flushRow(out);
  }
}

void HexView::flushRow(std::string& out) {
  if (rowSize_ == 0) return;
  appendOffset(out, rowOffset_);
  out += "  ";
  if (column_ == TimeColumn::Shown) {
    appendTimeColumn(out, rowTime_);
    out += "  ";
  }
  for (std::size_t i = 0; i < kRowBytes; ++i) {
    if (i == kRowBytes / 2) out += ' ';
    if (i < rowSize_) {
      out += kLowerHex[row_[i] >> 4];
      out += kLowerHex[row_[i] & 0xF];
      out += ' ';
    } else {
      out += "   ";
    }
  }
  out += " |";
  for (std::size_t i = 0; i < rowSize_; ++i) out += printable(row_[i]) ? static_cast<char>(row_[i]) : '.';
  out += "|\n";
  // Twenty bytes from offset 0 give rows at 0 and 0x10, then leave 0x14 here for finish() to
  // print.
  rowOffset_ += rowSize_;
  rowSize_ = 0;
}

void HexView::finish(std::string& out) {
  if (!started_) return;
  flushRow(out);
  appendOffset(out, rowOffset_);
  out += '\n';
  started_ = false;
  rowSize_ = 0;
}

}  // namespace sorvel::show
