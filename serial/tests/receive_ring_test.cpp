#include "serial/receive_ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "events/testing/raised.h"
#include "serial/read_starts.h"

namespace sorvel {
namespace {

using testing::codeRaisedBy;

TEST(ReceiveRing, DeliversInOrderAcrossTheWrap) {
  ReceiveRing ring;
  // Each pair leaves the ring empty but moves the read index on by one, so the 12 bytes stored
  // next fill slots 250 to 255 and then 0 to 5.
  for (int i = 0; i < 250; ++i) {
    ASSERT_TRUE(ring.store(0));
    ASSERT_TRUE(ring.take().has_value());
  }
  EXPECT_EQ(ring.readIndex(), 250);
  for (std::uint8_t b = 1; b <= 12; ++b) ASSERT_TRUE(ring.store(b));
  EXPECT_EQ(ring.ringCount(), 12);
  EXPECT_EQ(ring.room(), 244u);
  std::vector<std::uint8_t> got;
  while (auto b = ring.take()) got.push_back(*b);
  EXPECT_EQ(got, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(ring.readIndex(), 6);  // (250 + 12) mod 256
  EXPECT_TRUE(ring.empty());
}

// A run stored at once lands as byte-by-byte stores would: across the wrap,
// masked, and what does not fit lost with 69 after the bytes that did.
TEST(ReceiveRing, ARunStoredAtOnceIsTheSameAsItsBytesOneByOne) {
  struct Case {
    std::size_t before;  // bytes stored and taken first: where the run starts
    std::size_t held;    // bytes left in the ring before the run
    std::size_t run;
    std::uint8_t mask;
  };
  constexpr Case cases[] = {{0, 0, 256, 0xFF},    {250, 0, 12, 0xFF},   {250, 3, 12, 0x7F},
                            {100, 200, 56, 0x1F}, {100, 200, 80, 0xFF}, {7, 256, 1, 0xFF},
                            {0, 0, 0, 0xFF}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "before " << c.before << ", held " << c.held << ", run " << c.run);
    ReceiveRing bulk;
    ReceiveRing single;
    for (ReceiveRing* ring : {&bulk, &single}) {
      for (std::size_t i = 0; i < c.before; ++i) {
        ring->store(0);
        ring->take();
      }
      for (std::size_t i = 0; i < c.held; ++i) ring->store(static_cast<std::uint8_t>(0xA0 + i));
    }
    std::vector<std::uint8_t> run(c.run);
    for (std::size_t i = 0; i < c.run; ++i) run[i] = static_cast<std::uint8_t>(i * 37 + 200);
    const std::size_t fits = std::min(c.run, bulk.room());
    EXPECT_EQ(bulk.storeRun(run.data(), run.size(), c.mask), fits);
    for (std::uint8_t byte : run) single.store(static_cast<std::uint8_t>(byte & c.mask));
    EXPECT_EQ(bulk.stored(), single.stored());
    EXPECT_EQ(bulk.pendingError(), single.pendingError());
    EXPECT_EQ(bulk.bytesBeforeError(), single.bytesBeforeError());
    std::vector<std::uint8_t> fromBulk;
    std::vector<std::uint8_t> fromSingle;
    while (auto byte = bulk.takeHeld()) fromBulk.push_back(*byte);
    while (auto byte = single.takeHeld()) fromSingle.push_back(*byte);
    EXPECT_EQ(fromBulk, fromSingle);
  }
}

TEST(ReceiveRing, FullRingLosesTheNextByteAndRaises69AfterTheBytesBeforeIt) {
  ReceiveRing ring;
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(ring.store(static_cast<std::uint8_t>(i)));
  EXPECT_EQ(ring.ringCount(), 256);
  EXPECT_EQ(ring.room(), 0u);
  EXPECT_EQ(ring.pendingError(), err::None);

  // The refused byte changes no slot; it only records the overflow, placed behind the 256 bytes
  // already held.
  EXPECT_FALSE(ring.store(0xAA));
  EXPECT_EQ(ring.ringCount(), 256);
  EXPECT_EQ(ring.pendingError(), err::CommBufferOverflow);
  EXPECT_EQ(ring.bytesBeforeError(), 256);
  // The 256 good bytes that came before the lost one are delivered first.
  for (int i = 0; i < 256; ++i) {
    auto byte = ring.take();
    ASSERT_TRUE(byte.has_value());
    EXPECT_EQ(*byte, i);
  }
  EXPECT_TRUE(ring.errorDue());
  EXPECT_EQ(codeRaisedBy([&] { ring.take(); }), err::CommBufferOverflow);
  // Raising does not use the error up: it stays due on each further take until the clear.
  EXPECT_EQ(codeRaisedBy([&] { ring.take(); }), err::CommBufferOverflow);

  ring.clear();
  EXPECT_EQ(ring.ringCount(), 0);
  EXPECT_EQ(ring.readIndex(), 0);
  EXPECT_EQ(ring.pendingError(), err::None);
  EXPECT_FALSE(ring.take().has_value());
}

TEST(ReceiveRing, ARecordedErrorFollowsTheBytesBeforeItAndTheLaterErrorWins) {
  ReceiveRing ring;
  ring.store('A');
  ring.store('B');
  ring.recordError(err::DeviceIoError);
  ring.store('X');  // after the error: not delivered before it
  EXPECT_EQ(ring.take(), 'A');
  EXPECT_EQ(ring.take(), 'B');
  EXPECT_EQ(codeRaisedBy([&] { ring.take(); }), err::DeviceIoError);
  // 'X' is still held behind the error, which take raises instead of delivering it.
  EXPECT_EQ(ring.ringCount(), 1);

  // A second error keeps the first one's place and gives its code.
  ring.clear();
  ring.store('A');
  ring.recordError(err::DeviceIoError);
  ring.store('B');
  ring.recordError(err::CommBufferOverflow);
  EXPECT_EQ(ring.take(), 'A');
  // 'B' was stored before the second error, yet it is not delivered: the place stays after one
  // byte, where the first error was recorded.
  EXPECT_EQ(codeRaisedBy([&] { ring.take(); }), err::CommBufferOverflow);
}

TEST(ReceiveRing, TheEndTakesEveryHeldByteWhateverIsRecorded) {
  ReceiveRing ring;
  ring.store('A');
  ring.recordError(err::DeviceIoError);
  ring.store('B');
  EXPECT_EQ(ring.takeHeld(), 'A');
  EXPECT_EQ(ring.takeHeld(), 'B');
  EXPECT_EQ(ring.takeHeld(), std::nullopt);
}

// Only the monotonic time is compared here, so the other member stays value-initialized.
ReadTime at(int ms) { return ReadTime{TimePoint(std::chrono::milliseconds(ms)), {}}; }

// Reads of 3, 1 and 2 bytes: only bytes 0, 3 and 4 began a read, each with
// its own read's time; a byte taken without being asked about (the end's
// flush) drops its note, so later answers stay right.
TEST(ReadStarts, TellsWhichByteBeganWhichRead) {
  ReadStarts starts;
  starts.noteRead(0, at(10));
  starts.noteRead(3, at(20));
  starts.noteRead(4, at(30));
  std::vector<int> times;
  // Stops before byte 4 so that its note is still held when byte 5 is asked about; -1 stands for a
  // byte that began no read.
  for (std::uint64_t taken : {0, 1, 2, 3}) {
    const auto when = starts.takeFor(taken);
    times.push_back(when ? static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                when->monotonic.time_since_epoch())
                                                .count())
                         : -1);
  }
  EXPECT_EQ(times, (std::vector<int>{10, -1, -1, 20}));
  EXPECT_FALSE(starts.takeFor(5).has_value()) << "byte 4 was flushed, its note goes with it";
  starts.noteRead(6, at(40));
  EXPECT_TRUE(starts.takeFor(6).has_value());
  starts.clear();
  EXPECT_FALSE(starts.takeFor(7).has_value());
}

// Bytes taken at once come out as one at a time would, across the wrap, and
// never past a recorded error: the run stops before it, and the read after
// the bytes before it raises it.
TEST(ReceiveRing, ARunTakenAtOnceWrapsAndStopsBeforeARecordedError) {
  ReceiveRing ring;
  for (int i = 0; i < 250; ++i) {
    ASSERT_TRUE(ring.store(0));
    ASSERT_TRUE(ring.take().has_value());
  }
  for (std::uint8_t b = 1; b <= 10; ++b) ASSERT_TRUE(ring.store(b));
  ring.recordError(err::DeviceIoError);
  ASSERT_TRUE(ring.store(11));
  std::array<std::uint8_t, 256> out{};
  ASSERT_EQ(ring.takeRun(out.data(), 4), 4u) << "at most as many as asked for";
  ASSERT_EQ(ring.takeRun(out.data() + 4, out.size()), 6u) << "the run went past the recorded error";
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + 10),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(codeRaisedBy([&] { ring.takeRun(out.data(), out.size()); }), err::DeviceIoError);
  EXPECT_EQ(ring.taken(), 260u);
  EXPECT_EQ(ring.takeHeld(), std::optional<std::uint8_t>(11));
}

// A run of bytes taken at once stays inside one read: the next read's first
// byte is where it must stop.
TEST(ReadStarts, TellsWhereTheNextReadBegins) {
  ReadStarts starts;
  starts.noteRead(0, at(10));
  starts.noteRead(100, at(20));
  EXPECT_EQ(starts.nextReadAfter(0), std::optional<std::uint64_t>(100));
  EXPECT_TRUE(starts.takeFor(0).has_value());
  EXPECT_EQ(starts.nextReadAfter(50), std::optional<std::uint64_t>(100));
  EXPECT_TRUE(starts.takeFor(100).has_value());
  EXPECT_FALSE(starts.nextReadAfter(100).has_value()) << "no read began after the last";
}

TEST(ReceiveRing, CountsStoredAndTakenBytesUntilTheClear) {
  ReceiveRing ring;
  // More rounds than the ring's 256 slots, which shows that these totals do not wrap with the read
  // index.
  for (int i = 0; i < 300; ++i) {
    ring.store(1);
    ring.take();
  }
  ring.store(2);
  EXPECT_EQ(ring.stored(), 301u);
  EXPECT_EQ(ring.taken(), 300u);
  ring.clear();
  EXPECT_EQ(ring.stored(), 0u);
  EXPECT_EQ(ring.taken(), 0u);
}

}  // namespace
}  // namespace sorvel
