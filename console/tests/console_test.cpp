// The console as the program's steps use it: a pending break request ends the
// program at the next printed item or key wait, and only there, dropping the
// keys typed ahead; otherwise keys come in typed order, waiting on the loop.

#include "console/console.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "console/tests/key_names.h"
#include "events/errors.h"
#include "events/event_loop.h"

namespace sorvel {
namespace {

using namespace std::chrono_literals;

using testing::ch;

// The console is declared last because it is bound to the members above it: tests set breakRequest
// and fill keys after it is built, and it sees both. It is also destroyed first, before the
// objects it refers to.
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cursor is parked in mid-row on a blank screen, so a stray print or cursor move shows up
    // as a position other than row 5, column 7.
    screen.clearScreen();
    screen.moveCursor(5, 7);
  }
  void queue(std::string_view text) {
    for (char c : text) keys.push(ch(c));
  }
  // True when `action` ended the program.
  static bool ends(const std::function<void()>& action) {
    // Only ProgramEnd counts as ending the program. Another exception passes through and fails the
    // test instead of reading as a plain false.
    try {
      action();
    } catch (const ProgramEnd&) {
      return true;
    }
    return false;
  }

  EventLoop loop;
  ScreenModel screen;
  KeyQueue keys;
  bool breakRequest = false;
  // Counts runs of the callback handed to the console: one when a break drops the typed-ahead
  // keys, none while a request stays pending.
  int terminalDrops = 0;
  Console console{screen, keys, breakRequest, loop, [this] { ++terminalDrops; }};
};

TEST_F(ConsoleTest, PrintItemWithoutABreakRequestPrintsWithTheFitTest) {
  // Columns 75 to 80 leave 6 cells and the item needs 10, so it moves whole to row 6 and leaves
  // the cursor at column 11.
  screen.moveCursor(5, 75);
  console.printItem("0123456789");  // does not fit after column 75: starts on row 6
  EXPECT_EQ(screen.rowText(6).substr(0, 10), "0123456789");
  EXPECT_EQ(screen.rowText(5), std::string(80, ' '));
  EXPECT_EQ(screen.cursorRow(), 6);
  EXPECT_EQ(screen.cursorColumn(), 11);
}

struct PrintedItem {
  const char* what;
  std::string item;
};

class BreakAtPrintItem : public ConsoleTest, public ::testing::WithParamInterface<PrintedItem> {};

TEST_P(BreakAtPrintItem, EndsBeforePrintingAndDropsTheTypedAhead) {
  queue("typed ahead");
  breakRequest = true;
  EXPECT_TRUE(ends([&] { console.printItem(GetParam().item); }));
  // Ending the program uses the request up, so the same request cannot end it a second time.
  EXPECT_FALSE(breakRequest);
  EXPECT_TRUE(keys.empty());
  EXPECT_EQ(terminalDrops, 1);
  EXPECT_EQ(screen.rowText(5), std::string(80, ' '));
  EXPECT_EQ(screen.cursorRow(), 5);
  EXPECT_EQ(screen.cursorColumn(), 7);
}

// The empty item has nothing to print and still has to end the program: the request is tested
// whatever the item holds.
INSTANTIATE_TEST_SUITE_P(Items, BreakAtPrintItem,
                         ::testing::Values(PrintedItem{"echo byte", "A"},
                                           PrintedItem{"message", "TARKISTA !"},
                                           PrintedItem{"empty item", ""}, PrintedItem{"bell", "\a"}),
                         [](const auto& info) {
                           // Generated test names may not contain blanks, so they are left out:
                           // "echo byte" becomes "echobyte".
                           std::string name;
                           for (const char* c = info.param.what; *c != '\0'; ++c)
                             if (*c != ' ') name += *c;
                           return name;
                         });

struct OtherOperation {
  const char* what;
  std::function<void(Console&)> run;
};

class NoBreakTest : public ConsoleTest, public ::testing::WithParamInterface<OtherOperation> {};

TEST_P(NoBreakTest, LeavesThePendingBreakRequestForTheNextPrintOrKeyWait) {
  // A key and the request are both pending, so an operation that tested for a break would throw,
  // clear the request or empty the queue, and one of the checks below would notice.
  queue("x");
  breakRequest = true;
  EXPECT_FALSE(ends([&] { GetParam().run(console); }));
  EXPECT_TRUE(breakRequest);
  EXPECT_EQ(keys.size(), 1u);
  EXPECT_EQ(terminalDrops, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, NoBreakTest,
    ::testing::Values(OtherOperation{"newLine", [](Console& c) { c.newLine(); }},
                      OtherOperation{"clearScreen", [](Console& c) { c.clearScreen(); }},
                      OtherOperation{"moveCursor", [](Console& c) { c.moveCursor(25, 80); }},
                      OtherOperation{"cursorRow", [](Console& c) { (void)c.cursorRow(); }},
                      OtherOperation{"printWithoutBreakTest",
                                     [](Console& c) { c.printWithoutBreakTest("S"); }}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(ConsoleTest, KeysTypedAheadComeInTypedOrderWithoutWaiting) {
  queue("ab");
  keys.push(Key{KeyKind::Enter, 0});
  EXPECT_EQ(console.nextKey(), ch('a'));
  EXPECT_EQ(console.nextKey(), ch('b'));
  EXPECT_EQ(console.nextKey(), (Key{KeyKind::Enter, 0}));
  EXPECT_EQ(loop.sleeps(), 0u);
}

TEST_F(ConsoleTest, TheKeyWaitSleepsInTheLoopUntilAKeyArrives) {
  const TimePoint typedAt = Clock::now() + 20ms;
  // The key is pushed by work scheduled on the loop itself, so it can arrive only if nextKey runs
  // the loop while it waits.
  loop.schedule(typedAt, [this] { keys.push(ch('k')); });
  EXPECT_EQ(console.nextKey(), ch('k'));
  EXPECT_GE(Clock::now(), typedAt);
  EXPECT_GE(loop.sleeps(), 1u);
}

TEST_F(ConsoleTest, ABreakRequestEndsTheKeyWaitBeforeAnyQueuedKeyIsRead) {
  queue("abc");
  breakRequest = true;
  EXPECT_TRUE(ends([&] { console.nextKey(); }));
  EXPECT_FALSE(breakRequest);
  EXPECT_TRUE(keys.empty());
  EXPECT_EQ(terminalDrops, 1);
}

TEST_F(ConsoleTest, ABreakRequestThatComesDuringTheWaitEndsItAtTheNextTurn) {
  // Ctrl-C arrives with the keys typed after it; none of them is read.
  loop.schedule(Clock::now() + 5ms, [this] {
    // The request and two keys appear in one callback, so the wait wakes to both and has to look
    // at the request first; otherwise it would return 'z'.
    breakRequest = true;
    queue("zz");
  });
  EXPECT_TRUE(ends([&] { console.nextKey(); }));
  EXPECT_TRUE(keys.empty());
  EXPECT_EQ(terminalDrops, 1);
}

}  // namespace
}  // namespace sorvel
