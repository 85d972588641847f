/*
 * Draws a screen model through the renderer into a real pseudo-terminal and checks what a terminal
 * at the other end would show. A test changes the model, the event loop lets the renderer write to
 * the slave side, and the bytes read from the master go into a small terminal emulator whose
 * cells, cursor and faults are compared with the model. start() must run before settle(), and a
 * comparison needs settle() or readUntilMarker() first, since bytes may still wait in the renderer
 * or the kernel. A stopped terminal is imitated by leaving the master unread.
 */
#include "console/renderer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "console/bell.h"
#include "console/cp437.h"
#include "console/screen.h"
#include "events/event_loop.h"
#include "platform/fd.h"
#include "platform/testing/pty.h"

namespace sorvel {
namespace {

using namespace std::chrono_literals;

// What a terminal of the given size would show after the bytes it was sent:
// printable text and CUP, SGR 0 and cursor visibility are understood; every
// other control, a write that would wrap or scroll and a move outside the
// screen are recorded as faults.  A DSR ("ESC [ 5 n") is the test's own
// marker that everything written before it has arrived.
class TerminalScreen {
 public:
  TerminalScreen(int rows, int columns) { resize(rows, columns); }

  // The cells are one flat row-major array, so a new column count leaves old glyphs at other
  // positions: going from 40 to 80 columns, old row 2 becomes columns 41 to 80 of row 1. The
  // contents mean nothing until they are drawn again.
  void resize(int rows, int columns) {
    rows_ = rows;
    columns_ = columns;
    cells_.resize(static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns));
  }
  void fill(const std::string& glyph) { std::fill(cells_.begin(), cells_.end(), glyph); }
  const std::string& at(int row, int column) const { return cells_[index(row, column)]; }

  void feed(std::string_view bytes) {
    for (char c : bytes) feedByte(static_cast<unsigned char>(c));
  }

  int row = 1, column = 1;
  bool cursorVisible = true;
  int visibilityChanges = 0;
  int bells = 0;
  int printed = 0;
  int markers = 0;
  std::vector<std::string> faults;

 private:
  enum class State { Ground, Escape, Csi, Utf8 };

  // Turns 1-based screen positions into an array offset: with 80 columns, row 2 column 5 is 1 * 80
  // + 4 = 84.
  std::size_t index(int r, int c) const {
    return static_cast<std::size_t>(r - 1) * static_cast<std::size_t>(columns_) +
           static_cast<std::size_t>(c - 1);
  }

  // The parser takes one byte at a time and keeps its state between calls, because a read from the
  // pty may end in the middle of an escape sequence or a UTF-8 character.
  void feedByte(unsigned char b) {
    switch (state_) {
      case State::Ground:
        if (b == 0x1B) {
          state_ = State::Escape;
        } else if (b == 0x07) {
          ++bells;
        } else if (b < 0x20 || b == 0x7F) {
          faults.push_back("control byte " + std::to_string(b));
        } else if (b < 0x80) {
          put(std::string(1, static_cast<char>(b)));
        } else {
          glyph_.assign(1, static_cast<char>(b));
          // The lead byte tells how many continuation bytes follow: 0xC3, which starts "Ä", gives
          // 1. A stray continuation byte (0x80 to 0xBF) and the overlong leads 0xC0 and 0xC1 give
          // 0 and count as faults.
          utf8Left_ = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC2 ? 1 : 0;
          if (utf8Left_ == 0) faults.push_back("bad UTF-8 lead " + std::to_string(b));
          state_ = utf8Left_ == 0 ? State::Ground : State::Utf8;
        }
        break;
      case State::Utf8:
        if ((b & 0xC0) != 0x80) {
          faults.emplace_back("cut UTF-8 sequence");
          state_ = State::Ground;
          // The byte that cut the sequence short is parsed again from Ground, so an ESC here still
          // opens its own sequence. The state was reset first, so this recursion goes one level
          // deep.
          feedByte(b);
          return;
        }
        glyph_.push_back(static_cast<char>(b));
        if (--utf8Left_ == 0) {
          state_ = State::Ground;
          put(glyph_);
        }
        break;
      case State::Escape:
        if (b == '[') {
          params_.clear();
          state_ = State::Csi;
        } else {
          faults.push_back(std::string("ESC ") + static_cast<char>(b));
          state_ = State::Ground;
        }
        break;
      case State::Csi:
        // Digits, ';' and '?' lie in this range and are collected until a final byte from 0x40 to
        // 0x7E ends the sequence. Intermediate bytes such as a space end up as faults.
        if (b >= 0x30 && b <= 0x3F) {
          params_.push_back(static_cast<char>(b));
        } else if (b >= 0x40 && b <= 0x7E) {
          state_ = State::Ground;
          dispatch(static_cast<char>(b));
        } else {
          faults.push_back("odd byte in CSI " + std::to_string(b));
          state_ = State::Ground;
        }
        break;
    }
  }

  void dispatch(char final) {
    if (final == 'H') {
      int r = 1;
      int c = 1;
      // No parameters means home, 1;1. Otherwise both numbers are required: "13;40" gives row 13
      // and column 40, while a lone "13" is a fault.
      if (!params_.empty() && std::sscanf(params_.c_str(), "%d;%d", &r, &c) != 2)
        faults.push_back("CUP " + params_);
      if (r < 1 || r > rows_ || c < 1 || c > columns_) faults.push_back("CUP outside the screen: " + params_);
      // The fault is already recorded; clamping keeps the position inside cells_, so later text
      // cannot index past the array.
      row = std::clamp(r, 1, rows_);
      column = std::clamp(c, 1, columns_);
      // An explicit move cancels a held wrap, so filling the last column and then addressing
      // another row is no fault.
      pendingWrap_ = false;
    } else if (final == 'm' && (params_ == "0" || params_.empty())) {
    } else if ((final == 'h' || final == 'l') && params_ == "?25") {
      cursorVisible = final == 'h';
      ++visibilityChanges;
    } else if (final == 'n' && params_ == "5") {
      ++markers;
    } else {
      faults.push_back("CSI " + params_ + final);
    }
  }

  // Models the deferred wrap of a real terminal: a glyph in the last column leaves the cursor
  // there, and only the next glyph would wrap or scroll. With 80 columns the 80th glyph is fine
  // and an 81st without a move between them is a fault.
  void put(const std::string& glyph) {
    if (pendingWrap_) {
      faults.emplace_back(row == rows_ ? "text past the last cell scrolls the terminal" : "text wraps a row");
      pendingWrap_ = false;
      column = 1;
      row = std::min(row + 1, rows_);
    }
    cells_[index(row, column)] = glyph;
    ++printed;
    if (column == columns_) {
      pendingWrap_ = true;
    } else {
      ++column;
    }
  }

  int rows_ = 0, columns_ = 0;
  std::vector<std::string> cells_;
  State state_ = State::Ground;
  std::string glyph_;
  int utf8Left_ = 0;
  std::string params_;
  bool pendingWrap_ = false;
};

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  return all;
}

// A pseudo-terminal as the user's terminal: its slave, opened non-blocking,
// is the renderer's terminal; the test reads what a terminal would receive
// from the master, without waiting.
class TerminalPty {
 public:
  // The master is made non-blocking too, keeping its other flags, so that takeAvailable() returns
  // when the pty is empty instead of waiting.
  TerminalPty(int rows, int columns) : slave_(pty_.openSlave(O_NONBLOCK)) {
    ::fcntl(pty_.master(), F_SETFL, ::fcntl(pty_.master(), F_GETFL) | O_NONBLOCK);
    resize(rows, columns);
  }
  // Sets the size the kernel reports for the terminal. TerminalScreen keeps its own size, so a
  // test that resizes has to change both.
  void resize(int rows, int columns) {
    winsize size{static_cast<unsigned short>(rows), static_cast<unsigned short>(columns), 0, 0};
    ::ioctl(pty_.master(), TIOCSWINSZ, &size);
  }
  int terminal() const { return slave_.get(); }
  void hangUp() { pty_.closeMaster(); }

  // What has arrived so far, without waiting.
  std::string takeAvailable() {
    std::string out;
    char buffer[4096];
    ssize_t n;
    // Ends on an empty pty, on end of file and on an error alike; the caller gets whatever was
    // read before that.
    while ((n = readRetrying(pty_.master(), buffer, sizeof buffer)) > 0)
      out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }
  // Writes the marker behind everything already written to the terminal.
  bool writeMarker() {
    // Goes through the slave like the renderer's output, so it queues behind that output. A full
    // pty makes the write fall short, and the result is then false.
    constexpr std::string_view kMarker = "\x1b[5n";
    return writeRetrying(slave_.get(), kMarker.data(), kMarker.size()) ==
           static_cast<ssize_t>(kMarker.size());
  }
  bool waitReadable(std::chrono::milliseconds limit) {
    pollfd p{pty_.master(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
  }

 private:
  // Must stay declared before slave_, whose initializer opens the slave through it.
  testing::Pty pty_;
  UniqueFd slave_;
};

// Every cell its own byte, so a cell drawn in the wrong place shows.
void paintDistinct(ScreenModel& model, int seed) {
  for (int row = 1; row <= ScreenModel::kRows; ++row) {
    for (int column = 1; column <= ScreenModel::kColumns; ++column) {
      model.moveCursor(row, column);
      // Neighbours in a row differ by 3 and neighbours in a column by 7, modulo 256. With seed 0,
      // row 1 column 1 gets 10 and column 2 gets 13, which the next line replaces. Another seed
      // shifts the values, so a repaint changes the picture.
      auto byte = static_cast<std::uint8_t>((row * 7 + column * 3 + seed) % 256);
      // Bytes 7 and 13 would ring the bell or start a new line instead of filling a cell.
      model.writeCharacter(byte == 7 || byte == 13 ? '#' : byte);
    }
  }
  // Column 80 of rows 24 and 25 each scrolled rows 1 to 24 while painting, so what was painted on
  // row 3 is now on row 1, rows 23 and 24 are blank, and the cursor stood at 24,1. This puts it at
  // a known place.
  model.moveCursor(13, 1);
}

class RendererTest : public ::testing::Test {
 protected:
  explicit RendererTest(int rows = 25, int columns = 80) : pty(rows, columns), terminal(rows, columns) {}

  void start() { renderer = std::make_unique<Renderer>(model, loop, pty.terminal(), charset); }

  // Runs the loop and reads the terminal until every change is drawn and has
  // arrived.  Bounded: a renderer that never settles fails the test.
  void settle() {
    // Reading inside the loop makes room in the pty, without which a renderer with waiting output
    // could not finish. upToDate() speaks only for the renderer, so the marker afterwards proves
    // that the bytes have also come through the kernel.
    const TimePoint deadline = Clock::now() + 10s;
    while (!renderer->upToDate()) {
      terminal.feed(pty.takeAvailable());
      if (Clock::now() > deadline) {
        ADD_FAILURE() << "the renderer did not settle";
        return;
      }
      loop.runOnce(Clock::now() + 5ms);
    }
    readUntilMarker();
  }
  // With nobody reading the master, draws changed screens until the kernel
  // has taken nothing for a while: its buffers are full.
  void fillTheStoppedTerminal(int& round) {
    const TimePoint deadline = Clock::now() + 10s;
    // A growing byte count is the sign of progress; 50 ms without any is taken to mean full
    // buffers. The round is passed by reference so that the caller goes on with fresh seeds and
    // each further screen differs from the last.
    auto written = renderer->bytesWritten();
    TimePoint lastProgress = Clock::now();
    while (Clock::now() - lastProgress < 50ms) {
      if (Clock::now() > deadline) {
        ADD_FAILURE() << "the terminal never filled up";
        return;
      }
      paintDistinct(model, ++round);
      renderer->drawNow();
      loop.runOnce(Clock::now() + 1ms);
      if (renderer->bytesWritten() != written) {
        written = renderer->bytesWritten();
        lastProgress = Clock::now();
      }
    }
    ASSERT_GT(renderer->pendingBytes(), 0u);
  }
  // Reads until the marker written now has come through.
  void readUntilMarker() {
    const TimePoint deadline = Clock::now() + 10s;
    // Markers are counted over the whole test, so the one written here is recognised by the count
    // going up by one.
    int expected = terminal.markers + 1;
    while (!pty.writeMarker()) {
      // A full pty refuses the marker, and reading is what makes room for another try.
      terminal.feed(pty.takeAvailable());
      if (Clock::now() > deadline) {
        ADD_FAILURE() << "the terminal takes nothing";
        return;
      }
    }
    while (terminal.markers < expected) {
      if (Clock::now() > deadline) {
        ADD_FAILURE() << "the marker never arrived";
        return;
      }
      pty.waitReadable(100ms);
      terminal.feed(pty.takeAvailable());
    }
  }

  // Compares the top left part that fits the terminal. A model cursor outside that part is
  // expected at the nearest edge: column 79 shows as column 40 on a terminal 40 wide. Faults add
  // up over the test, so one from an earlier frame fails here too.
  void expectTerminalShowsModel(int rows = 25, int columns = 80) {
    for (int row = 1; row <= rows; ++row) {
      for (int column = 1; column <= columns; ++column) {
        ASSERT_EQ(terminal.at(row, column), charset.glyph(model.cell(row, column).character))
            << "row " << row << " column " << column;
      }
    }
    EXPECT_EQ(terminal.row, std::min(model.cursorRow(), rows));
    EXPECT_EQ(terminal.column, std::min(model.cursorColumn(), columns));
    EXPECT_TRUE(terminal.faults.empty()) << joined(terminal.faults);
  }

  TerminalPty pty;
  TerminalScreen terminal;
  ScreenModel model;
  EventLoop loop;
  CharsetTable charset = CharsetTable::forLocale("UTF-8");
  // Declared last so that it is destroyed first, while the model, the loop and the terminal it was
  // given still exist.
  std::unique_ptr<Renderer> renderer;
};

TEST_F(RendererTest, FirstFrameShowsEveryCellAndGlyphAsOneFrame) {
  start();
  model.clearScreen();
  for (int byte = 0; byte < 256; ++byte) {
    if (byte != 7 && byte != 13) model.writeCharacter(static_cast<std::uint8_t>(byte));
  }
  model.moveCursor(10, 1);
  model.writeBytes("SARJALIIT\x8eNT\x8e \x84");
  model.moveCursor(25, 1);
  // The 80th byte lands in 25,80; the model then scrolls rows 1 to 24 and puts its cursor on row
  // 24, while the terminal itself must not scroll.
  model.writeBytes(std::string(79, '=') + "|");  // the last cell too; the model then scrolls above
  model.moveCursor(11, 5);
  settle();
  expectTerminalShowsModel();
  // The loop did not run between the changes, so they are expected to come out together.
  EXPECT_EQ(renderer->framesDrawn(), 1u);
  // Row 10 has moved up to row 9 with the scroll.
  EXPECT_EQ(terminal.at(9, 10), "Ä");
  EXPECT_EQ(terminal.at(9, 15), "ä");
  EXPECT_EQ(terminal.at(25, 80), "|");
}

TEST_F(RendererTest, NextFrameCarriesOnlyTheChangedCells) {
  start();
  paintDistinct(model, 0);
  settle();
  const auto bytesBefore = renderer->bytesWritten();
  terminal.printed = 0;

  struct Change {
    int row, column;
    char byte;
  };
  // The last change stops at column 79, because a byte in column 80 would scroll the model and
  // change far more than one cell.
  for (Change c : {Change{2, 5, 'a'}, Change{10, 70, 'b'}, Change{25, 1, 'c'}, Change{25, 79, 'd'}}) {
    model.moveCursor(c.row, c.column);
    model.writeCharacter(static_cast<std::uint8_t>(c.byte));
  }
  model.moveCursor(13, 1);
  settle();
  expectTerminalShowsModel();
  EXPECT_EQ(terminal.printed, 4);
  // Four moves take 6 + 8 + 7 + 8 = 29 bytes, the glyphs 4 and the final move to 13;1 another 7,
  // about 40 in all. Repainting even one row would break the limit.
  EXPECT_LT(renderer->bytesWritten() - bytesBefore, 80u);

  // Cells a few columns apart, and nothing else.
  terminal.printed = 0;
  model.moveCursor(5, 10);
  model.writeCharacter('x');
  model.moveCursor(5, 13);
  model.writeCharacter('y');
  settle();
  expectTerminalShowsModel();
  // Columns 11 and 12 did not change, but printing them again may be cheaper than a cursor move,
  // so up to the four cells 10 to 13 are allowed.
  EXPECT_LE(terminal.printed, 4);
}

TEST_F(RendererTest, UnchangedModelDrawsNothing) {
  start();
  settle();
  const auto frames = renderer->framesDrawn();
  const auto bytes = renderer->bytesWritten();
  loop.runOnce(Clock::now() + 50ms);
  // Neither marking the model drawn, nor setting the visibility it already has, nor asking for a
  // frame outright may send a byte.
  model.markDrawn();
  model.setCursorVisible(true);
  renderer->drawNow();
  EXPECT_EQ(renderer->framesDrawn(), frames);
  EXPECT_EQ(renderer->bytesWritten(), bytes);
}

TEST_F(RendererTest, ScrollingEchoIsShownAsTheModelHoldsIt) {
  start();
  model.clearScreen();
  model.moveCursor(13, 1);
  for (int i = 0; i < 5000; ++i) {
    // The bytes stay within 32 to 126, so none rings or breaks the line. From row 13 the text
    // reaches the end of row 24 after 960 bytes and scrolls once per 80 after that.
    model.printFitted(std::string(1, static_cast<char>(32 + i % 95)));
    // Frames fall at uneven points between scrolls, so a row the renderer missed would stay wrong
    // and show in the final comparison.
    if (i % 256 == 0) loop.pollNow();
    if (i % 1000 == 0) settle();
  }
  settle();
  expectTerminalShowsModel();
}

TEST_F(RendererTest, FramesAreSpacedByTheFrameInterval) {
  start();
  settle();
  const auto framesBefore = renderer->framesDrawn();
  const TimePoint begin = Clock::now();
  int i = 0;
  while (Clock::now() - begin < 300ms) {
    model.writeCharacter(static_cast<std::uint8_t>('a' + i++ % 26));
    loop.runOnce(Clock::now() + 1ms);
    // Without reading, a full pty could hold frames back and the upper limit would prove nothing.
    terminal.feed(pty.takeAvailable());
  }
  const auto elapsed = Clock::now() - begin;
  const auto frames = renderer->framesDrawn() - framesBefore;
  EXPECT_GE(frames, 1u);
  // The limit uses the measured time, so a slow machine raises it too. The extra one allows for a
  // frame right at the start.
  EXPECT_LE(frames, static_cast<std::uint64_t>(elapsed / Renderer::kFrameInterval) + 1);
}

TEST_F(RendererTest, CursorFollowsTheModelAndVisibilityIsSentOnlyOnChange) {
  start();
  model.moveCursor(13, 40);
  settle();
  EXPECT_EQ(terminal.row, 13);
  EXPECT_EQ(terminal.column, 40);
  EXPECT_TRUE(terminal.cursorVisible);
  EXPECT_EQ(terminal.visibilityChanges, 0);

  model.setCursorVisible(false);
  settle();
  EXPECT_FALSE(terminal.cursorVisible);
  model.moveCursor(14, 1);
  model.writeBytes("typed");
  settle();
  EXPECT_EQ(terminal.visibilityChanges, 1);
  EXPECT_EQ(terminal.column, 6);

  model.setCursorVisible(true);
  settle();
  EXPECT_TRUE(terminal.cursorVisible);
  EXPECT_EQ(terminal.visibilityChanges, 2);
}

TEST_F(RendererTest, BellPrintedInTheModelReachesTheTerminalOnce) {
  start();
  // The ring travels from byte 7 in the model through its bell handler to Bell, and from there
  // through emitBell() to the terminal.
  Bell bell(loop, [this] { renderer->emitBell(); });
  model.setBellHandler([&bell] { bell.ring(); });
  model.moveCursor(6, 1);
  model.printFitted("\a");
  model.printFitted("Levyasema ei vastaa");
  settle();
  EXPECT_EQ(terminal.bells, 1);
  EXPECT_EQ(terminal.at(6, 1), "L");
  expectTerminalShowsModel();
}

TEST_F(RendererTest, StoppedTerminalNeverStopsPrintingAndCatchesUpAfterwards) {
  start();
  settle();
  int round = 0;
  ASSERT_NO_FATAL_FAILURE(fillTheStoppedTerminal(round));

  const auto framesAtStall = renderer->framesDrawn();
  for (int i = 0; i < 300; ++i) {
    paintDistinct(model, ++round);
    renderer->emitBell();
    loop.pollNow();
    renderer->drawNow();
  }
  // With output still waiting no new frame may start; the 300 screens collapse into the latest
  // one, which is drawn once the terminal is read again.
  EXPECT_EQ(renderer->framesDrawn(), framesAtStall);
  EXPECT_LE(renderer->pendingBytes(), 8192u);  // about one frame, never a backlog

  settle();
  expectTerminalShowsModel();
  // Rings during the stall may be merged, so the exact number is left open.
  EXPECT_GE(terminal.bells, 1);
}

TEST_F(RendererTest, FullRedrawRepaintsEveryCell) {
  start();
  paintDistinct(model, 3);
  settle();
  terminal.fill("#");  // as if another program had drawn over the screen
  terminal.printed = 0;
  // The model has not changed, so without this request the renderer would have no reason to send
  // anything.
  renderer->requestFullRedraw();
  settle();
  expectTerminalShowsModel();
  // 25 * 80 = 2000 glyphs, which together with the comparison means one print for each cell.
  EXPECT_EQ(terminal.printed, ScreenModel::kRows * ScreenModel::kColumns);
}

TEST_F(RendererTest, FullRedrawSendsTheCursorVisibilityAgain) {
  start();
  model.setCursorVisible(false);
  settle();
  terminal.cursorVisible = true;  // a shell showed it while the program was stopped
  renderer->requestFullRedraw();
  settle();
  EXPECT_FALSE(terminal.cursorVisible);
}

TEST_F(RendererTest, FinishDrawsTheLastStateAndShowsTheCursor) {
  start();
  settle();
  model.setCursorVisible(false);
  model.moveCursor(22, 1);
  model.writeBytes("last echo");
  // The loop has not run since the changes, so finish() has to draw them itself. The cursor is
  // shown although the model still hides it.
  renderer->finish(1000ms);
  EXPECT_EQ(renderer->pendingBytes(), 0u);
  readUntilMarker();
  expectTerminalShowsModel();
  EXPECT_TRUE(terminal.cursorVisible);

  const auto frames = renderer->framesDrawn();
  model.writeBytes("after the end");
  loop.runOnce(Clock::now() + 50ms);
  renderer->drawNow();
  EXPECT_EQ(renderer->framesDrawn(), frames);
}

TEST_F(RendererTest, FullRedrawAfterFinishTakesTheTerminalBack) {
  start();
  model.setCursorVisible(false);
  settle();
  renderer->finish(1000ms);  // stopped with SIGTSTP
  readUntilMarker();
  EXPECT_TRUE(terminal.cursorVisible);
  terminal.fill("$");  // the shell drew while the program was stopped
  // The model may change while the terminal is given up; the text has to appear with the redraw.
  model.writeBytes("while stopped");

  renderer->requestFullRedraw();  // SIGCONT
  settle();
  expectTerminalShowsModel();
  EXPECT_FALSE(terminal.cursorVisible);
  model.writeBytes(" and after");
  settle();
  expectTerminalShowsModel();
}

TEST_F(RendererTest, FinishGivesUpOnAStoppedTerminalWithinItsBudget) {
  start();
  int round = 0;
  ASSERT_NO_FATAL_FAILURE(fillTheStoppedTerminal(round));
  paintDistinct(model, ++round);
  const TimePoint begin = Clock::now();
  renderer->finish(100ms);
  // Nobody reads, so the whole budget is spent waiting. The upper limit is loose to allow for a
  // busy machine.
  EXPECT_GE(Clock::now() - begin, 100ms);
  EXPECT_LT(Clock::now() - begin, 10s);
}

TEST_F(RendererTest, HungUpTerminalDropsOutputWithoutFailing) {
  start();
  settle();
  pty.hangUp();
  for (int i = 0; i < 20; ++i) {
    paintDistinct(model, i);
    renderer->emitBell();
    // settle() cannot be used here: with the master closed no marker would come back.
    loop.runOnce(Clock::now() + 20ms);
  }
  // Output for a terminal that is gone is dropped, not kept for later.
  EXPECT_EQ(renderer->pendingBytes(), 0u);
  renderer->finish(100ms);
}

struct WindowSize {
  int rows, columns;
};

class RendererWindowTest : public RendererTest, public ::testing::WithParamInterface<WindowSize> {
 protected:
  RendererWindowTest() : RendererTest(GetParam().rows, GetParam().columns) {}
};

TEST_P(RendererWindowTest, DrawsWhatFitsAndNothingElse) {
  const WindowSize size = GetParam();
  terminal.fill("~");
  start();
  paintDistinct(model, 5);
  // Leaves the cursor at 25,79, outside the smaller windows: on 10x40 it is expected at 10,40, on
  // 30x100 at 25,79.
  model.moveCursor(25, 80);
  model.cursorLeft();
  settle();
  const int rows = std::min(size.rows, 25);
  const int columns = std::min(size.columns, 80);
  expectTerminalShowsModel(rows, columns);
  for (int row = 1; row <= size.rows; ++row) {
    for (int column = 1; column <= size.columns; ++column) {
      if (row > rows || column > columns) {
        ASSERT_EQ(terminal.at(row, column), "~") << row << "," << column;
      }
    }
  }
  EXPECT_EQ(renderer->drawnRows(), rows);
  EXPECT_EQ(renderer->drawnColumns(), columns);
}

TEST_P(RendererWindowTest, ResizedTo80x25ShowsEverything) {
  start();
  paintDistinct(model, 9);
  settle();
  // The kernel's size and the emulator's change together, and the redraw is requested by hand
  // because the fixture passes no resize signal on.
  pty.resize(25, 80);
  terminal.resize(25, 80);
  renderer->requestFullRedraw();
  settle();
  expectTerminalShowsModel();
}

// Covers a window smaller both ways, one row short, one column short, exact, larger, and a single
// cell.
INSTANTIATE_TEST_SUITE_P(Sizes, RendererWindowTest,
                         ::testing::Values(WindowSize{10, 40}, WindowSize{24, 80}, WindowSize{25, 79},
                                           WindowSize{25, 80}, WindowSize{30, 100}, WindowSize{1, 1}),
                         [](const auto& info) {
                           return std::to_string(info.param.rows) + "x" + std::to_string(info.param.columns);
                         });

}  // namespace
}  // namespace sorvel
