#include "console/renderer.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <charconv>

#include "platform/fd.h"

namespace sorvel {

namespace {

constexpr std::string_view kNormalAttributes = "\x1b[0m";  // attribute 7: the terminal's own colours
constexpr std::string_view kShowCursor = "\x1b[?25h";
constexpr std::string_view kHideCursor = "\x1b[?25l";
constexpr char kBel = '\a';
// Up to this many unchanged cells are rewritten rather than jumped over: the
// jump costs as many bytes.
constexpr int kMaxGapFill = 4;

void appendNumber(std::string& out, int value) {
  char digits[12];
  auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

timespec timespecFor(Duration left) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

}  // namespace

Renderer::Renderer(ScreenModel& model, EventLoop& loop, int terminalFd, const CharsetTable& charset)
    : model_(model),
      loop_(loop),
      fd_(terminalFd),
      charset_(charset),
      watch_(loop.watch(terminalFd, 0, [this](short) { flush(); })) {
  querySize();
  model_.setChangeHandler([this] { onModelChanged(); });
  beforeSleepHook_ = loop_.addBeforeSleep([this] { beforeSleep(); });
  // What the terminal shows at start is not ours: the first frame paints it all.
  requestFrame();
}

Renderer::~Renderer() {
  model_.setChangeHandler(nullptr);
  loop_.removeBeforeSleep(beforeSleepHook_);
  if (frameTimer_ != 0) loop_.cancel(frameTimer_);
  loop_.unwatch(watch_);
}

void Renderer::requestFullRedraw() {
  finished_ = false;
  querySize();
  repaintAll_ = true;
  terminalRow_ = terminalColumn_ = kUnknown;
  cursorStateKnown_ = false;  // whoever had the terminal may have hidden it
  requestFrame();
}

void Renderer::emitBell() {
  if (pendingBells_ >= kMaxPendingBells) return;
  bool writeNow = !outputWaiting();
  pending_.push_back(kBel);
  ++pendingBells_;
  if (writeNow) flush();
}

void Renderer::drawNow() {
  if (finished_ || !(model_.changedSinceDrawn() || repaintAll_)) return;
  if (outputWaiting()) {
    frameAfterDrain_ = true;
    return;
  }
  buildFrame();
}

void Renderer::finish(std::chrono::milliseconds budget) {
  finished_ = true;
  frameAfterDrain_ = false;
  if (frameTimer_ != 0) {
    loop_.cancel(frameTimer_);
    frameTimer_ = 0;
  }
  composeFrame(true);
  flush();
  const TimePoint deadline = Clock::now() + budget;
  while (outputWaiting()) {
    TimePoint now = Clock::now();
    if (now >= deadline) break;
    pollfd writable{fd_, POLLOUT, 0};
    timespec timeout = timespecFor(deadline - now);
    if (::ppoll(&writable, 1, &timeout, nullptr) > 0) flush();
  }
}

void Renderer::onModelChanged() { requestFrame(); }

void Renderer::requestFrame() {
  if (finished_ || frameTimer_ != 0 || frameAfterDrain_) return;
  if (outputWaiting()) {
    frameAfterDrain_ = true;
    return;
  }
  // A change after a quiet spell is drawn at once.  One that follows the
  // last frame closely is part of a stream: it is drawn when the program goes
  // idle after the interval, in a wake-up that the stream's bytes cause
  // anyway, and the timer stands by, a little later, for the stream's end.
  TimePoint now = Clock::now();
  TimePoint due = lastFrame_ + kFrameInterval;
  TimePoint when = due <= now ? now : due + kStreamingGrace;
  frameTimer_ = loop_.schedule(when, [this] {
    frameTimer_ = 0;
    onFrameDue();
  });
}

void Renderer::beforeSleep() {
  if (frameTimer_ == 0 || Clock::now() < lastFrame_ + kFrameInterval) return;
  loop_.cancel(frameTimer_);
  frameTimer_ = 0;
  onFrameDue();
}

void Renderer::onFrameDue() {
  // A terminal that has not taken the last frame gets no new one: the buffer
  // stays at about one frame and the next frame shows the latest state.
  if (outputWaiting()) {
    frameAfterDrain_ = true;
    return;
  }
  if (model_.changedSinceDrawn() || repaintAll_) buildFrame();
}

void Renderer::buildFrame() {
  if (frameTimer_ != 0) {
    loop_.cancel(frameTimer_);
    frameTimer_ = 0;
  }
  composeFrame(model_.cursorVisible());
  flush();
}

void Renderer::composeFrame(bool cursorVisible) {
  appendChangedCells();
  repaintAll_ = false;
  moveTerminalCursor(std::min(model_.cursorRow(), rows_), std::min(model_.cursorColumn(), columns_));
  appendCursorState(cursorVisible);
  model_.markDrawn();
  lastFrame_ = Clock::now();
  ++framesDrawn_;
}

void Renderer::appendChangedCells() {
  bool attributesSet = false;
  for (int row = 1; row <= rows_; ++row) {
    // A row the model has not touched since the last frame still shows what
    // was drawn: the frame reads only the rows that changed.
    if (!repaintAll_ && !model_.rowChangedSinceDrawn(row)) continue;
    for (int column = 1; column <= columns_; ++column) {
      const Cell& cell = model_.cell(row, column);
      Cell& shown = shown_[(row - 1) * ScreenModel::kColumns + (column - 1)];
      if (!repaintAll_ && cell == shown) continue;
      if (!attributesSet) {
        pending_.append(kNormalAttributes);
        attributesSet = true;
      }
      reachCell(row, column);
      pending_.append(charset_.glyph(cell.character));
      shown = cell;
      // In the terminal's last column the cursor waits to wrap; only an
      // absolute move may follow, or the terminal would scroll.
      terminalColumn_ = column >= terminalWidth_ ? kUnknown : column + 1;
    }
  }
}

void Renderer::reachCell(int row, int column) {
  bool sameRow = terminalRow_ == row && terminalColumn_ != kUnknown;
  int gap = column - terminalColumn_;
  if (sameRow && gap >= 0 && gap <= kMaxGapFill) {
    for (int c = terminalColumn_; c < column; ++c)
      pending_.append(charset_.glyph(model_.cell(row, c).character));
    terminalColumn_ = column;
    return;
  }
  moveTerminalCursor(row, column);
}

void Renderer::moveTerminalCursor(int row, int column) {
  if (terminalRow_ == row && terminalColumn_ == column) return;
  pending_.append("\x1b[");
  appendNumber(pending_, row);
  pending_.push_back(';');
  appendNumber(pending_, column);
  pending_.push_back('H');
  terminalRow_ = row;
  terminalColumn_ = column;
}

void Renderer::appendCursorState(bool visible) {
  if (cursorStateKnown_ && visible == terminalCursorVisible_) return;
  pending_.append(visible ? kShowCursor : kHideCursor);
  terminalCursorVisible_ = visible;
  cursorStateKnown_ = true;
}

void Renderer::querySize() {
  winsize size{};
  bool known = ::ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0;
  // A line without a size (a serial console) is taken to be the program's size.
  int terminalRows = known ? size.ws_row : ScreenModel::kRows;
  terminalWidth_ = known ? size.ws_col : ScreenModel::kColumns;
  rows_ = std::min(terminalRows, ScreenModel::kRows);
  columns_ = std::min(terminalWidth_, ScreenModel::kColumns);
}

void Renderer::watchOutput(bool on) {
  if (on == watchingOutput_) return;
  watchingOutput_ = on;
  loop_.setEvents(watch_, on ? POLLOUT : 0);
}

void Renderer::flush() {
  while (outputWaiting()) {
    ssize_t n = writeRetrying(fd_, pending_.data() + sent_, pending_.size() - sent_);
    if (n > 0) {
      sent_ += static_cast<std::size_t>(n);
      bytesWritten_ += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      watchOutput(true);
      return;
    }
    // The terminal is gone (EIO after a hang-up): what it cannot take is dropped.
    break;
  }
  pending_.clear();
  sent_ = 0;
  pendingBells_ = 0;
  watchOutput(false);
  onDrained();
}

void Renderer::onDrained() {
  if (!frameAfterDrain_) return;
  frameAfterDrain_ = false;
  requestFrame();
}

}  // namespace sorvel
