/*
 * Feeds keys one at a time to a keyboard hook and checks where each one goes: to the pending F1
 * event, to the break request or to the queue of typed keys. The hook works on the traps and the
 * queue that the fixture also holds, so the tests read the outcome there. F1 counts as an event
 * once its trap is on; before that it is an ordinary key.
 */
#include "capture/keyboard_hook.h"

#include <gtest/gtest.h>

#include <vector>

namespace sorvel {
namespace {

constexpr TrapEvent kF1Event = keyEvent(1);

Key character(char c) { return Key{KeyKind::Character, static_cast<std::uint8_t>(c)}; }
const Key kF1{KeyKind::F1, 0};
const Key kBreak{KeyKind::Break, 3};
const Key kEnter{KeyKind::Enter, 0};

class KeyboardHookTest : public ::testing::Test {
 protected:
  std::vector<Key> queued() {
    std::vector<Key> keys;
    while (!queue.empty()) keys.push_back(queue.pop());
    return keys;
  }

  EventTraps traps;
  KeyQueue queue;
  KeyboardHook hook{traps, queue};
};

TEST_F(KeyboardHookTest, F1WhileTheTrapIsOnIsNotedAndNeverQueued) {
  traps.trapOn(kF1Event);
  hook.onKey(kF1);
  EXPECT_TRUE(traps.pending(kF1Event));
  EXPECT_TRUE(queue.empty());
}

TEST_F(KeyboardHookTest, F1WhileItsHandlerRunsIsConsumedAndTakenAfterTheReturn) {
  int runs = 0;
  traps.setTrapHandler(kF1Event, [&] {
    ++runs;
    // The condition keeps the handler from raising its own event for ever: the first boundary runs
    // it, the new press stays pending, and the second boundary brings runs to 2.
    if (runs == 1) hook.onKey(kF1);  // pressed again while the trap is Held
  });
  traps.trapOn(kF1Event);
  hook.onKey(kF1);
  traps.stepBoundary();
  EXPECT_TRUE(queue.empty());
  EXPECT_TRUE(traps.pending(kF1Event));
  traps.stepBoundary();
  EXPECT_EQ(runs, 2);
}

TEST_F(KeyboardHookTest, F1BeforeTheTrapIsOnPassesAsAnOrdinaryKey) {
  hook.onKey(kF1);
  EXPECT_FALSE(traps.pending(kF1Event));
  EXPECT_EQ(queued(), std::vector<Key>{kF1});
}

TEST_F(KeyboardHookTest, BreakOnlySetsTheBreakRequest) {
  traps.trapOn(kF1Event);
  hook.onKey(kBreak);
  EXPECT_TRUE(traps.breakRequest());
  EXPECT_FALSE(traps.pending(kF1Event));
  EXPECT_TRUE(queue.empty());
}

TEST_F(KeyboardHookTest, TypeAheadKeepsItsOrderAroundConsumedKeys) {
  traps.trapOn(kF1Event);
  for (const Key& key : {character('a'), kF1, character('b'), kBreak, kEnter, character('c')})
    hook.onKey(key);
  EXPECT_EQ(queued(), (std::vector<Key>{character('a'), character('b'), kEnter, character('c')}));
}

}  // namespace
}  // namespace sorvel
