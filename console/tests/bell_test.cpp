/*
 * Checks how the bell queues, plays and drops tones, against the real clock and a real event loop.
 * The callback given to the bell records when a tone starts, so the tests compare the number and
 * spacing of starts with what the bell reports as waiting or playing. Since time is real,
 * durations are mostly tested as lower bounds.
 */
#include "console/bell.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "events/event_loop.h"

namespace sorvel {
namespace {

using namespace std::chrono_literals;

class BellTest : public ::testing::Test {
 protected:
  EventLoop loop;
  std::vector<TimePoint> tones;
  // Declared last, so it is destroyed first, while the loop and the vector its callback fills
  // still exist.
  Bell bell{loop, [this] { tones.push_back(Clock::now()); }};
};

TEST_F(BellTest, FirstToneSoundsAtOnceAndTheRestWait) {
  bell.ring();
  bell.ring();
  bell.ring();
  // The test never runs the loop itself, so this tone was started within ring().
  EXPECT_EQ(tones.size(), 1u);
  EXPECT_EQ(bell.waiting(), 2);
  EXPECT_TRUE(bell.playing());
}

TEST_F(BellTest, PlayOutPlaysEachToneToItsEndOneAfterAnother) {
  const TimePoint begin = Clock::now();
  for (int i = 0; i < 3; ++i) bell.ring();
  bell.playOut();
  const TimePoint end = Clock::now();
  ASSERT_EQ(tones.size(), 3u);
  for (std::size_t i = 1; i < tones.size(); ++i) EXPECT_GE(tones[i] - tones[i - 1], Bell::kToneLength);
  // The gaps above only time the first two tones; this total also covers the last one.
  EXPECT_GE(end - begin, 3 * Bell::kToneLength);
  EXPECT_FALSE(bell.playing());
  EXPECT_EQ(bell.waiting(), 0);
}

// A run of BELs captured onto the screen queues a tone each: the end lets
// only the tone playing finish, never the ones waiting behind it.
TEST_F(BellTest, TheEndFinishesTheCurrentToneAndDropsTheWaitingOnes) {
  for (int i = 0; i < Bell::kQueueLength; ++i) bell.ring();
  ASSERT_EQ(bell.waiting(), Bell::kQueueLength - 1);
  bell.finishCurrentTone();
  EXPECT_EQ(tones.size(), 1u) << "a waiting tone was played";
  EXPECT_FALSE(bell.playing());
  EXPECT_EQ(bell.waiting(), 0);
}

TEST_F(BellTest, ToneLastsA247MillisecondBeep) {
  // Both bounds are strict, so a whole number of milliseconds cannot pass.
  EXPECT_GT(Bell::kToneLength, 247ms);
  EXPECT_LT(Bell::kToneLength, 248ms);
}

TEST_F(BellTest, RingWaitsOnlyWhen32TonesAreWaiting) {
  for (int i = 0; i < 1 + Bell::kQueueLength; ++i) bell.ring();  // one playing, 32 waiting
  EXPECT_EQ(tones.size(), 1u);
  EXPECT_EQ(bell.waiting(), Bell::kQueueLength);

  const TimePoint begin = Clock::now();
  bell.ring();  // must wait for the first tone to end
  // The sum is the time since the first tone began, so time spent queueing the other rings counts
  // towards its length.
  EXPECT_GE(Clock::now() - begin + (begin - tones[0]), Bell::kToneLength);
  EXPECT_EQ(tones.size(), 2u);
  EXPECT_EQ(bell.waiting(), Bell::kQueueLength);
}

TEST_F(BellTest, DroppedQueueIsSilentAndPlayOutReturnsAtOnce) {
  for (int i = 0; i < 10; ++i) bell.ring();
  bell.dropQueued();
  EXPECT_EQ(bell.waiting(), 0);
  EXPECT_FALSE(bell.playing());
  bell.playOut();
  // Waiting 50 ms beyond a tone's length gives a leftover timer time to come due and show up as a
  // second tone.
  loop.runOnce(Clock::now() + Bell::kToneLength + 50ms);
  EXPECT_EQ(tones.size(), 1u);

  bell.ring();  // the bell still works afterwards
  EXPECT_EQ(tones.size(), 2u);
}

TEST_F(BellTest, RingAfterTheQueueRanDryStartsAToneAtOnce) {
  bell.ring();
  bell.playOut();
  bell.ring();
  EXPECT_EQ(tones.size(), 2u);
  EXPECT_EQ(bell.waiting(), 0);
}

TEST(BellLifetime, DestroyedBellLeavesNoTimerBehind) {
  EventLoop loop;
  int tones = 0;
  {
    Bell bell(loop, [&tones] { ++tones; });
    bell.ring();
    bell.ring();
  }
  // The second ring was still waiting when the bell was destroyed; a surviving timer could play it
  // here and raise the count to 2.
  loop.runOnce(Clock::now() + Bell::kToneLength + 50ms);
  loop.pollNow();
  EXPECT_EQ(tones, 1);
}

}  // namespace
}  // namespace sorvel
