#include "events/traps.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sorvel {
namespace {

constexpr TrapEvent kPort1 = serialPortEvent(1);
constexpr TrapEvent kF1 = keyEvent(1);

class TrapsTest : public ::testing::Test {
 protected:
  // Registers a handler that logs `name` (and runs `body` inside) and switches the trap on.
  void arm(TrapEvent event, const std::string& name, const std::function<void()>& body = {}) {
    traps.setTrapHandler(event, [this, name, body] {
      log.push_back(name);
      if (body) body();
    });
    traps.trapOn(event);
  }

  EventTraps traps;
  std::vector<std::string> log;
};

TEST_F(TrapsTest, BoundaryWithNothingNotedRunsNothing) {
  arm(kPort1, "serial");
  arm(kF1, "quit");
  traps.stepBoundary();
  EXPECT_TRUE(log.empty());
}

TEST_F(TrapsTest, TakesOneEventPerBoundaryInGroupAndNumberOrder) {
  // Armed in a scrambled order; noted in reverse: the order taken is fixed by the table.
  const std::vector<std::pair<TrapEvent, std::string>> events = {
      {keyEvent(31), "key31"}, {keyEvent(15), "key15"}, {serialPortEvent(2), "port2"},
      {keyEvent(14), "key14"}, {kF1, "key1"},           {kPort1, "port1"},
  };
  for (const auto& [event, name] : events) arm(event, name);
  for (const auto& [event, name] : events) ASSERT_TRUE(traps.noteEvent(event));

  const std::vector<std::string> order{"port1", "port2", "key1", "key14", "key15", "key31"};
  for (std::size_t taken = 1; taken <= order.size(); ++taken) {
    traps.stepBoundary();
    // A boundary that went on taking would run several handlers at once.
    EXPECT_EQ(log, std::vector<std::string>(order.begin(), order.begin() + taken));
  }
  traps.stepBoundary();
  EXPECT_EQ(log, order);
  EXPECT_FALSE(traps.eventsWaiting());
}

TEST_F(TrapsTest, SerialDataIsTakenFirstAndQuitStartsAtTheHandlersFirstBoundary) {
  arm(kPort1, "serial", [this] {
    traps.stepBoundary();  // the boundary before the reception handler's first step
    log.push_back("first serial step");
  });
  arm(kF1, "quit");
  traps.noteEvent(kF1);
  traps.noteEvent(kPort1);

  traps.stepBoundary();
  EXPECT_EQ(log, (std::vector<std::string>{"serial", "quit", "first serial step"}));
}

TEST_F(TrapsTest, HeldTrapIsNeverReenteredAndItsNewEventRunsAfterTheReturn) {
  int runs = 0;
  traps.setTrapHandler(kPort1, [&] {
    ++runs;
    EXPECT_EQ(traps.state(kPort1), TrapState::Held);
    EXPECT_FALSE(traps.pending(kPort1));
    EXPECT_TRUE(traps.noteEvent(kPort1));  // a byte arriving during the run
    traps.stepBoundary();                  // the handler's own boundaries
    traps.stepBoundary();
    EXPECT_TRUE(traps.pending(kPort1));
  });
  traps.trapOn(kPort1);
  traps.noteEvent(kPort1);

  traps.stepBoundary();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(traps.state(kPort1), TrapState::On);
  EXPECT_TRUE(traps.pending(kPort1));

  traps.stepBoundary();
  EXPECT_EQ(runs, 2);
}

TEST_F(TrapsTest, AbandonedHandlerLeavesItsTrapHeldUntilTheReset) {
  int runs = 0;
  traps.setTrapHandler(kPort1, [&] {
    ++runs;
    raiseError(err::DiskFull, 1100);
  });
  traps.trapOn(kPort1);
  traps.noteEvent(kPort1);
  EXPECT_THROW(traps.stepBoundary(), RaisedError);
  EXPECT_EQ(traps.state(kPort1), TrapState::Held);

  // Bytes keep arriving during the pause: noted, never taken; trapOn changes nothing.
  EXPECT_TRUE(traps.noteEvent(kPort1));
  traps.trapOn(kPort1);
  EXPECT_EQ(traps.state(kPort1), TrapState::Held);
  traps.stepBoundary();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(traps.pending(kPort1));

  traps.resetTraps();
  EXPECT_EQ(traps.state(kPort1), TrapState::Off);
  EXPECT_FALSE(traps.pending(kPort1));
  arm(kPort1, "serial");
  traps.noteEvent(kPort1);
  traps.stepBoundary();
  EXPECT_EQ(log, std::vector<std::string>{"serial"});
}

TEST_F(TrapsTest, EventsWaitingTellsWhetherAnOnTrapHasAnEventToTake) {
  // The idle loop sleeps only while this is false: a stale false would hang
  // the program, a stale true would keep it awake.
  std::vector<bool> seenInside;
  traps.setTrapHandler(kPort1, [&] {
    seenInside.push_back(traps.eventsWaiting());  // just taken
    traps.noteEvent(kPort1);
    seenInside.push_back(traps.eventsWaiting());  // noted while Held
  });
  EXPECT_FALSE(traps.eventsWaiting());
  traps.trapOn(kPort1);
  EXPECT_FALSE(traps.eventsWaiting());
  traps.noteEvent(kPort1);
  EXPECT_TRUE(traps.eventsWaiting());

  traps.stepBoundary();
  EXPECT_EQ(seenInside, (std::vector<bool>{false, false}));
  EXPECT_TRUE(traps.eventsWaiting());  // back On with the event noted during the run

  traps.setTrapHandler(kPort1, [] {});
  traps.stepBoundary();
  EXPECT_FALSE(traps.eventsWaiting());
}

TEST_F(TrapsTest, EventNotedTwiceBeforeABoundaryRunsOnce) {
  arm(kF1, "quit");
  traps.noteEvent(kF1);
  traps.noteEvent(kF1);
  traps.stepBoundary();
  traps.stepBoundary();
  EXPECT_EQ(log, std::vector<std::string>{"quit"});
}

TEST_F(TrapsTest, NotingIsRefusedOnlyWhileOff) {
  EXPECT_FALSE(traps.noteEvent(kF1));
  EXPECT_FALSE(traps.pending(kF1));
  traps.trapOn(kF1);
  EXPECT_TRUE(traps.noteEvent(kF1));
  EXPECT_TRUE(traps.pending(kF1));
}

TEST_F(TrapsTest, PendingEventWithoutHandlerIsSkippedAndKept) {
  traps.trapOn(kPort1);  // on, but no handler yet
  arm(kF1, "quit");
  traps.noteEvent(kPort1);
  traps.noteEvent(kF1);

  traps.stepBoundary();
  EXPECT_EQ(log, std::vector<std::string>{"quit"});
  EXPECT_TRUE(traps.pending(kPort1));

  traps.setTrapHandler(kPort1, [this] { log.push_back("serial"); });
  traps.stepBoundary();
  EXPECT_EQ(log, (std::vector<std::string>{"quit", "serial"}));
}

TEST_F(TrapsTest, NumbersOutOfRangeRaiseIllegalCall) {
  const TrapEvent outOfRange[] = {serialPortEvent(0), serialPortEvent(3), keyEvent(0), keyEvent(32),
                                  keyEvent(-1)};
  for (TrapEvent event : outOfRange) {
    SCOPED_TRACE(event.number);
    try {
      traps.setTrapHandler(event, [] {});
      ADD_FAILURE() << "setTrapHandler accepted it";
    } catch (const RaisedError& e) {
      EXPECT_EQ(e.code, err::IllegalCall);
      EXPECT_EQ(e.location, loc::SetTrapHandler);
    }
    try {
      traps.trapOn(event);
      ADD_FAILURE() << "trapOn accepted it";
    } catch (const RaisedError& e) {
      EXPECT_EQ(e.code, err::IllegalCall);
      EXPECT_EQ(e.location, loc::TrapOn);
    }
    EXPECT_FALSE(traps.noteEvent(event));
    EXPECT_EQ(traps.state(event), TrapState::Off);
  }
}

TEST_F(TrapsTest, ResetForgetsStatesPendingHandlersAndTheBreakRequest) {
  arm(kPort1, "serial");
  arm(kF1, "quit");
  traps.noteEvent(kPort1);
  traps.breakRequest() = true;

  traps.resetTraps();
  EXPECT_EQ(traps.state(kPort1), TrapState::Off);
  EXPECT_EQ(traps.state(kF1), TrapState::Off);
  EXPECT_FALSE(traps.pending(kPort1));
  EXPECT_FALSE(traps.breakRequest());

  // The handlers are gone too: switched on again, a noted event has nothing to run.
  traps.trapOn(kPort1);
  traps.noteEvent(kPort1);
  traps.stepBoundary();
  EXPECT_TRUE(log.empty());
}

TEST_F(TrapsTest, HandlerMayReplaceItselfOrResetTheTableWhileRunning) {
  // The captured string lives in the handler object: a run that outlived its
  // handler would read freed memory here.
  traps.setTrapHandler(kPort1, [this, tag = std::string("first")] {
    traps.setTrapHandler(kPort1, [this] { log.push_back("second"); });
    log.push_back(tag);
  });
  traps.trapOn(kPort1);
  traps.noteEvent(kPort1);
  traps.stepBoundary();
  traps.noteEvent(kPort1);
  traps.stepBoundary();
  EXPECT_EQ(log, (std::vector<std::string>{"first", "second"}));

  // A reset inside the run leaves the trap Off on return, not On.
  arm(kF1, "quit", [this] { traps.resetTraps(); });
  traps.noteEvent(kF1);
  traps.stepBoundary();
  EXPECT_EQ(traps.state(kF1), TrapState::Off);
}

TEST_F(TrapsTest, SerialEventOfAClosedPortIsDroppedAndTheNextEventTaken) {
  traps.setPortRead(0);
  arm(kPort1, "serial");
  arm(kF1, "quit");
  traps.noteEvent(kPort1);
  traps.noteEvent(kF1);

  traps.stepBoundary();
  EXPECT_EQ(log, std::vector<std::string>{"quit"});
  EXPECT_FALSE(traps.pending(kPort1));

  traps.setPortRead(1);
  traps.noteEvent(kPort1);
  traps.stepBoundary();
  EXPECT_EQ(log, (std::vector<std::string>{"quit", "serial"}));
}

}  // namespace
}  // namespace sorvel
