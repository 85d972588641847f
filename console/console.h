#pragma once
// The console as the program's steps use it: item printing with the break
// test, new lines, cursor moves and the key wait of the line input.  The
// screen model, the key queue and the break request live elsewhere; this is
// where they meet the program's rules for ending on a break request.

#include <functional>
#include <string_view>

#include "console/keys.h"
#include "console/line_input.h"
#include "console/screen.h"
#include "events/event_loop.h"

namespace sorvel {

class Console : public KeyWait {
 public:
  // dropTerminalInput discards what the terminal holds unread (tcflush), so
  // that nothing typed ahead reaches the shell after a break request.
  Console(ScreenModel& screen, KeyQueue& keys, bool& breakRequest, EventLoop& loop,
          std::function<void()> dropTerminalInput);

  // A pending break request ends the program (nothing printed); otherwise
  // the item is printed with the fit test.
  void printItem(std::string_view item);
  // The same printing without the break test (the screen device channel).
  void printWithoutBreakTest(std::string_view item) { screen_.printFitted(item); }
  void newLine() { screen_.newLine(); }
  void clearScreen() { screen_.clearScreen(); }
  void moveCursor(int row, int column) { screen_.moveCursor(row, column); }
  int cursorRow() const { return screen_.cursorRow(); }

  // One key for the line input: each turn tests the break request, then
  // takes the oldest queued key or waits on the event loop for one.
  Key nextKey() override;

  ScreenModel& screen() { return screen_; }

  // A run without a terminal (--no-screen) draws nothing: the echo of
  // received bytes is then no work of the screen model's at all.
  void setNothingDrawn() { drawn_ = false; }
  bool drawn() const { return drawn_; }

  // A pending break request ends the program: the request is cleared and
  // every key typed ahead is dropped.
  void endOnBreakRequest();

 private:
  ScreenModel& screen_;
  KeyQueue& keys_;
  bool& breakRequest_;
  EventLoop& loop_;
  std::function<void()> dropTerminalInput_;
  bool drawn_ = true;
};

// Types a given answer at its prompt as a person would, then Enter: the
// break request is still tested before every key, and keys typed ahead stay
// queued for a later prompt instead of mixing into the answer.
class TypedAnswer : public KeyWait {
 public:
  TypedAnswer(Console& console, std::string_view answer) : console_(console), answer_(answer) {}
  Key nextKey() override;

 private:
  Console& console_;
  std::string_view answer_;
  std::size_t typed_ = 0;
};

}  // namespace sorvel
