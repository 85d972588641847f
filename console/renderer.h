#pragma once
// Draws the ScreenModel on the terminal: only the cells that changed, at most
// about 60 frames a second, through a non-blocking fd with a pending-output
// buffer, so printing never waits for the terminal, even a stopped one.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "console/cp437.h"
#include "console/screen.h"
#include "events/event_loop.h"

namespace sorvel {

class Renderer {
 public:
  static constexpr std::chrono::microseconds kFrameInterval{1'000'000 / 60};
  // A change that comes sooner than one frame interval after the last frame
  // is drawn when the program next goes idle after the interval; the timer
  // only catches the last changes of a stream, this much after the interval.
  static constexpr std::chrono::milliseconds kStreamingGrace{10};

  // terminalFd: a non-blocking fd on the terminal; the renderer does not own
  // it.  The model, loop and charset table must outlive the renderer.
  Renderer(ScreenModel& model, EventLoop& loop, int terminalFd, const CharsetTable& charset);
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;
  ~Renderer();

  // After SIGWINCH or SIGCONT: the size is read again and the next frame
  // repaints every cell that fits.  After finish() it takes the terminal
  // back: frames follow changes again.
  void requestFullRedraw();
  // One BEL byte to the terminal now, in order with the frames.
  void emitBell();
  // Draws a frame at once if the model changed, unless earlier output still
  // waits for the terminal (then the frame follows when that has drained).
  void drawNow();
  // At the program's end (or before it stops for SIGTSTP): the last frame,
  // the cursor at the program's cursor and visible as found, then waits at
  // most `budget` for the terminal to take it all.  No frame follows until
  // requestFullRedraw().
  void finish(std::chrono::milliseconds budget);

  std::uint64_t framesDrawn() const { return framesDrawn_; }
  std::uint64_t bytesWritten() const { return bytesWritten_; }
  // Bytes built but not yet taken by the terminal.
  std::size_t pendingBytes() const { return pending_.size() - sent_; }
  // Nothing left to draw and nothing waiting for the terminal.
  bool upToDate() const { return !outputWaiting() && !repaintAll_ && !model_.changedSinceDrawn(); }
  // Rows and columns drawn: the terminal's size, at most 25x80.
  int drawnRows() const { return rows_; }
  int drawnColumns() const { return columns_; }

 private:
  static constexpr int kUnknown = 0;
  // A BEL is one byte, but a stopped terminal must not collect them forever.
  static constexpr int kMaxPendingBells = 32;

  void onModelChanged();
  void requestFrame();
  void onFrameDue();
  void beforeSleep();
  void buildFrame();
  void composeFrame(bool cursorVisible);
  void appendChangedCells();
  void reachCell(int row, int column);
  void moveTerminalCursor(int row, int column);
  void appendCursorState(bool visible);
  void querySize();
  void watchOutput(bool on);
  void flush();
  void onDrained();
  bool outputWaiting() const { return sent_ < pending_.size(); }

  ScreenModel& model_;
  EventLoop& loop_;
  int fd_;
  const CharsetTable& charset_;
  EventLoop::WatchId watch_;
  EventLoop::HookId beforeSleepHook_ = 0;
  EventLoop::TimerId frameTimer_ = 0;

  std::array<Cell, ScreenModel::kCellCount> shown_{};
  bool repaintAll_ = true;
  bool frameAfterDrain_ = false;
  bool finished_ = false;
  int rows_ = ScreenModel::kRows;
  int columns_ = ScreenModel::kColumns;
  int terminalWidth_ = ScreenModel::kColumns;
  // Where the terminal's cursor stands after what was queued; kUnknown when
  // it cannot be known (at start, after a write into the last column).
  int terminalRow_ = kUnknown;
  int terminalColumn_ = kUnknown;
  bool terminalCursorVisible_ = true;  // as found at start
  bool cursorStateKnown_ = true;
  TimePoint lastFrame_{};

  std::string pending_;
  std::size_t sent_ = 0;
  int pendingBells_ = 0;
  bool watchingOutput_ = false;

  std::uint64_t framesDrawn_ = 0;
  std::uint64_t bytesWritten_ = 0;
};

}  // namespace sorvel
