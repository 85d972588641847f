#include "serial/serial_port.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "events/testing/raised.h"
#include "platform/line_speed.h"
#include "serial/modem_wait.h"
#include "serial/tests/pty.h"

namespace sorvel {
namespace {

using testing::codeRaisedBy;

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

const std::string kNoWait = "4800,N,8,1,DS0,CS0,CD0";

class SerialPortOnPty : public ::testing::Test {
 protected:
  // Runs the loop until `done` holds, for at most `limit`.
  template <typename Predicate>
  bool runUntil(Predicate done, std::chrono::milliseconds limit = 5s) {
    auto deadline = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      loop.runOnce(Clock::now() + 10ms);
    }
    return true;
  }

  // The reception handler's way of reading: a byte only when the end test
  // says one waits, so a lost byte fails the test instead of hanging it.
  Bytes readWaiting(std::size_t count, std::chrono::milliseconds limit = 10s) {
    Bytes got;
    runUntil(
        [&] {
          while (got.size() < count && !port.atEnd()) got.push_back(port.readByte());
          return got.size() == count;
        },
        limit);
    return got;
  }

  bool lockedByOthers() {
    UniqueFd side = pty.openSlave(O_NONBLOCK);
    return ::flock(side.get(), LOCK_EX | LOCK_NB) != 0;
  }

  testing::Pty pty;
  EventLoop loop;
  FoundSettingsRegistry registry;
  int notes = 0;
  std::vector<TimePoint> noteTimes;
  SerialPort port{1, {pty.slavePath(), registry}, loop, [this] {
                    ++notes;
                    noteTimes.push_back(Clock::now());
                    return true;
                  }};
};

struct ReadBackCase {
  const char* name;
  std::string text;
  speed_t speed;
  bool twoStopBits;
  tcflag_t stickAndOdd;  // CMSPAR | PARODD as set
};

void PrintTo(const ReadBackCase& c, std::ostream* os) { *os << c.name; }

class SerialPortReadBack : public SerialPortOnPty, public ::testing::WithParamInterface<ReadBackCase> {};

// A pty keeps neither CSIZE nor PARENB; everything else it keeps is checked.
TEST_P(SerialPortReadBack, OpenProgramsTheLine) {
  const ReadBackCase& c = GetParam();
  port.open(c.text + ",DS0,CS0,CD0");
  UniqueFd side = pty.openSlave(O_NONBLOCK);
  termios t = testing::termiosOf(side.get());
  EXPECT_EQ(cfgetispeed(&t), c.speed);
  EXPECT_EQ(cfgetospeed(&t), c.speed);
  EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStopBits);
  EXPECT_EQ(t.c_cflag & (CMSPAR | PARODD), c.stickAndOdd);
  EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), tcflag_t{CLOCAL | CREAD});
  EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ISTRIP | IGNPAR | IGNBRK | BRKINT | ICRNL), 0u);
  EXPECT_EQ(t.c_iflag & (INPCK | PARMRK), tcflag_t{INPCK | PARMRK});
  EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_TRUE(port.isOpen());
}

INSTANTIATE_TEST_SUITE_P(Texts, SerialPortReadBack,
                         ::testing::Values(ReadBackCase{"default_answer", "4800,N,8,1", B4800, false, 0},
                                           ReadBackCase{"odd_two_stop", "9600,O,7,2", B9600, true, PARODD},
                                           ReadBackCase{"mark", "1200,M,8,1", B1200, false, CMSPAR | PARODD},
                                           ReadBackCase{"space", "300,S,7,2", B300, true, CMSPAR},
                                           ReadBackCase{"even_75", "75,E,5,1", B75, false, 0},
                                           ReadBackCase{"empty_fields", "2400,,,", B2400, true, 0}),
                         [](const ::testing::TestParamInfo<ReadBackCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(SerialPortOnPty, SevenDataBitsMaskTheHighBit) {
  port.open("4800,N,7,1,DS0,CS0,CD0");
  pty.write({0xC1, 0x7E});
  EXPECT_EQ(readWaiting(2), (Bytes{0x41, 0x7E}));
}

TEST_F(SerialPortOnPty, EveryByteValueArrivesInOrderAndIsNoted) {
  port.open(kNoWait);
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  pty.write(all);
  EXPECT_EQ(readWaiting(all.size()), all);
  EXPECT_GT(notes, 0);
  EXPECT_LT(notes, 256) << "a note per stored chunk, not per byte";
  EXPECT_EQ(port.pendingError(), err::None);
  EXPECT_TRUE(port.atEnd());
}

// While the ring is full the line waits in the kernel: a slow program loses
// nothing, and the full ring records no overflow.
TEST_F(SerialPortOnPty, BytesSentWhileTheProgramIsSlowAreAllDelivered) {
  port.open(kNoWait);
  Bytes sent;
  for (int i = 0; i < 20000; ++i) sent.push_back(static_cast<std::uint8_t>(i * 7 + i / 256));
  ::fcntl(pty.master(), F_SETFL, O_NONBLOCK);
  std::atomic<bool> writerDone{false};
  // Joined on every way out of the test, stopped early when it fails.
  std::jthread writer([&](std::stop_token stop) {
    std::size_t done = 0;
    auto deadline = Clock::now() + 20s;
    while (done < sent.size() && Clock::now() < deadline && !stop.stop_requested()) {
      ssize_t n = ::write(pty.master(), sent.data() + done, sent.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      pollfd p{pty.master(), POLLOUT, 0};
      ::poll(&p, 1, 20);
    }
    writerDone = true;
  });

  // The slow program: it lets the line be polled but takes nothing.
  EXPECT_TRUE(runUntil([&] { return port.ring().ringCount() == ReceiveRing::capacity; }));
  // With the ring full the line is out of the poll set: the loop sleeps to
  // its deadline instead of waking again and again for bytes it cannot take.
  auto deadline = Clock::now() + 30ms;
  loop.runOnce(deadline);
  EXPECT_GE(Clock::now(), deadline);
  EXPECT_EQ(port.ring().ringCount(), ReceiveRing::capacity);
  EXPECT_EQ(port.pendingError(), err::None);

  // Then a reader that lets the line be polled after every byte it takes, so
  // the ring is read into while nearly full.
  Bytes got;
  runUntil(
      [&] {
        while (got.size() < sent.size() && !port.atEnd()) {
          got.push_back(port.readByte());
          loop.pollNow();
        }
        return got.size() == sent.size();
      },
      20s);
  writer.join();
  EXPECT_TRUE(writerDone);
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
  EXPECT_EQ(port.pendingError(), err::None);
}

TEST_F(SerialPortOnPty, BytesSentBeforeTheOpenAreNotCaptured) {
  UniqueFd side = pty.openSlave(O_NONBLOCK);
  pty.write({'o', 'l', 'd', '\n'});
  ASSERT_TRUE(runUntil([&] { return testing::bytesWaiting(side.get()) >= 4; }));
  port.open(kNoWait);
  EXPECT_EQ(testing::bytesWaiting(side.get()), 0);
  pty.write({'n', 'e', 'w'});
  EXPECT_EQ(readWaiting(3), (Bytes{'n', 'e', 'w'}));
  loop.runOnce(Clock::now() + 50ms);
  EXPECT_TRUE(port.atEnd());
}

TEST_F(SerialPortOnPty, EndTestTakesBytesThatArrivedWithoutWaiting) {
  port.open(kNoWait);
  UniqueFd side = pty.openSlave(O_NONBLOCK);
  pty.write({'q'});
  // Waits outside the event loop: only the end test itself may take the byte.
  auto deadline = Clock::now() + 5s;
  while (testing::bytesWaiting(side.get()) < 1 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(port.ring().ringCount(), 0);
  EXPECT_FALSE(port.atEnd());
  EXPECT_EQ(port.readByte(), 'q');
  EXPECT_TRUE(port.atEnd());
}

TEST_F(SerialPortOnPty, ReadWaitsInTheLoopUntilAByteComes) {
  port.open(kNoWait);
  loop.schedule(Clock::now() + 30ms, [&] { pty.write({'w'}); });
  // Should the read not wait in the loop, this ends it instead of a hang.
  loop.schedule(Clock::now() + 5s, [] { throw std::runtime_error("read never returned"); });
  EXPECT_EQ(port.readByte(), 'w');
}

// While bytes stream in, the line is read again by a timer at most 10 ms
// after a read at 9600 bit/s: bytes that come in between wait for it, and a
// line that then stays quiet leaves no timer behind.
TEST_F(SerialPortOnPty, AStreamIsReadInPacedBatchesAndAQuietLineRunsNoTimer) {
  port.open("9600,N,8,1,DS0,CS0,CD0");
  Bytes sent;
  for (int i = 0; i < 40; ++i) sent.push_back(static_cast<std::uint8_t>('a' + i % 26));
  std::jthread writer([&](std::stop_token stop) {
    for (std::uint8_t byte : sent) {
      if (stop.stop_requested()) return;
      pty.write({byte});
      std::this_thread::sleep_for(1ms);
    }
  });
  ASSERT_EQ(readWaiting(sent.size()), sent);
  writer.join();
  // Bytes a millisecond apart reach the ring in batches, a pacing delay apart.
  auto batchGap = [&](std::size_t i) { return noteTimes[i] - noteTimes[i - 1] >= 10ms; };
  std::size_t gaps = 0;
  for (std::size_t i = 1; i < noteTimes.size(); ++i) gaps += batchGap(i) ? 1 : 0;
  EXPECT_GE(gaps, 1u);
  EXPECT_LT(gaps, sent.size() / 2) << "the bytes came in batches, not one by one";

  // The last pacing timer fires, finds nothing and gives the line back to
  // the poll set; after it the loop sleeps to its deadline.
  auto quiet = Clock::now() + 50ms;
  while (Clock::now() < quiet) loop.runOnce(quiet);
  std::uint64_t sleeps = loop.sleeps();
  auto deadline = Clock::now() + 100ms;
  loop.runOnce(deadline);
  EXPECT_GE(Clock::now(), deadline);
  EXPECT_EQ(loop.sleeps(), sleeps + 1);

  // The line is polled again: a byte now is read without a delay of its own.
  pty.write({'z'});
  EXPECT_EQ(readWaiting(1), (Bytes{'z'}));
  EXPECT_EQ(port.pendingError(), err::None);
}

// A byte every millisecond wakes the loop at most about twice per 10 ms (the
// timer, and a byte that comes just after a read that found nothing), not
// once per byte, and every byte arrives in order.
TEST_F(SerialPortOnPty, AStreamOfSingleBytesWakesTheLoopPerPacingDelay) {
  port.open("9600,N,8,1,DS0,CS0,CD0");
  Bytes sent;
  for (int i = 0; i < 200; ++i) sent.push_back(static_cast<std::uint8_t>(i));
  std::uint64_t sleepsBefore = loop.sleeps();
  auto start = Clock::now();
  std::jthread writer([&](std::stop_token stop) {
    for (std::uint8_t byte : sent) {
      if (stop.stop_requested()) return;
      pty.write({byte});
      std::this_thread::sleep_for(1ms);
    }
  });
  Bytes got = readWaiting(sent.size());
  auto elapsed = Clock::now() - start;
  writer.join();
  EXPECT_EQ(got, sent);
  auto periods = static_cast<std::uint64_t>(elapsed / 10ms);
  EXPECT_LE(loop.sleeps() - sleepsBefore, 2 * periods + 4) << "over " << periods << " pacing delays";
}

// The kernel doubles a received 0xFF to tell it from an error mark, so a
// read that fills the ring's room from the line stores fewer bytes than it
// read: the kernel may still hold more, and the next read is not held back.
TEST_F(SerialPortOnPty, AFullReadOfMarkedBytesIsNotPaced) {
  port.open("9600,N,8,1,DS0,CS0,CD0");
  UniqueFd side = pty.openSlave(O_NONBLOCK);
  pty.write(Bytes(300, 0xFF));
  // Waits outside the event loop, so that its first read finds all of them.
  auto deadline = Clock::now() + 5s;
  while (testing::bytesWaiting(side.get()) < 600 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(testing::bytesWaiting(side.get()), 600);
  ASSERT_TRUE(runUntil([&] { return port.ring().ringCount() > 0; }));
  ASSERT_EQ(port.ring().ringCount(), ReceiveRing::capacity) << "one read of all 600 line bytes";
  Bytes got(ReceiveRing::capacity);
  ASSERT_EQ(port.readBytes(got), ReceiveRing::capacity);
  EXPECT_EQ(port.ring().ringCount(), 300 - ReceiveRing::capacity) << "the rest at once, without a wait";
}

// The read(2) calls this process made so far, as the kernel counts them.
std::uint64_t readCallsSoFar() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "syscr:") return value;
  }
  return 0;
}

// A wake-up costs one read(2) of all the kernel holds, not one per ring's
// worth: 64 KiB arriving in 4 KiB chunks (a USB adapter's or a FIFO's
// bursts) take about one read a chunk.
TEST_F(SerialPortOnPty, EachBurstOfTheLineIsTakenInOneRead) {
  port.open(kNoWait);
  UniqueFd side = pty.openSlave(O_NONBLOCK);
  constexpr std::size_t kChunk = 4000;
  constexpr int kChunks = 16;
  Bytes sent;
  Bytes got;
  const std::uint64_t before = readCallsSoFar();
  for (int c = 0; c < kChunks; ++c) {
    Bytes chunk(kChunk);
    for (std::size_t i = 0; i < kChunk; ++i) chunk[i] = static_cast<std::uint8_t>(i * 13 + c);
    pty.write(chunk);
    sent.insert(sent.end(), chunk.begin(), chunk.end());
    // The whole chunk waits in the kernel before the loop looks.
    auto deadline = Clock::now() + 5s;
    while (testing::bytesWaiting(side.get()) < static_cast<int>(kChunk) && Clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    Bytes piece(ReceiveRing::capacity);
    runUntil([&] {
      while (got.size() < sent.size() && !port.atEnd()) {
        const std::size_t n = port.readBytes(piece);
        got.insert(got.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
      }
      return got.size() == sent.size();
    });
  }
  const std::uint64_t reads = readCallsSoFar() - before;
  EXPECT_TRUE(got == sent);
  // A ring's worth a read would be 16 a chunk.
  EXPECT_LE(reads, 3u * kChunks) << reads << " reads for " << kChunks << " chunks";
}

// One take gives all of a read, ring after ring as the read-ahead refills
// it, but never a byte of the next read (its first byte carries its own
// time) and never the hang-up behind it, which the next take raises.
TEST_F(SerialPortOnPty, OneTakeGivesAWholeReadAndStopsAtTheNextReadAndTheHangUp) {
  port.open(kNoWait);
  UniqueFd side = pty.openSlave(O_NONBLOCK);
  const auto waitInKernel = [&](int n) {
    auto deadline = Clock::now() + 5s;
    while (testing::bytesWaiting(side.get()) < n && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(testing::bytesWaiting(side.get()), n);
  };
  Bytes first(1000);
  Bytes second(3000);
  for (std::size_t i = 0; i < first.size(); ++i)
    first[i] = static_cast<std::uint8_t>((i * 7 + 1) % 255);  // no 0xFF: the line doubles it
  for (std::size_t i = 0; i < second.size(); ++i)
    second[i] = static_cast<std::uint8_t>((i * 11 + i / 256) % 255);
  pty.write(first);
  waitInKernel(1000);
  ASSERT_TRUE(runUntil([&] { return port.ring().ringCount() == ReceiveRing::capacity; }));
  Bytes got(std::size_t{16} * 1024);  // as much as a read can bring
  ASSERT_EQ(port.readBytes(std::span(got).first(900)), 900u);
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + 900, first.begin()));
  ASSERT_EQ(port.ring().ringCount(), 100) << "the first read's last bytes wait in the ring";

  pty.write(second);
  waitInKernel(3000);
  ASSERT_TRUE(runUntil([&] { return port.ring().ringCount() == ReceiveRing::capacity; }));
  side.reset();
  pty.closeMaster();
  EXPECT_EQ(codeRaisedBy([&] { port.writeByte('x'); }), err::DeviceIoError);

  ASSERT_EQ(port.readBytes(got), 100u) << "the rest of the first read alone";
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + 100, first.begin() + 900));
  ASSERT_EQ(port.readBytes(got), second.size()) << "the whole second read in one take";
  EXPECT_TRUE(std::equal(second.begin(), second.end(), got.begin()));
  EXPECT_EQ(codeRaisedBy([&] { port.readBytes(got); }), err::DeviceIoError);
}

// Bytes read ahead of the ring are the line's, in order: a hang-up met
// while they wait (here by a write) comes after the last of them, and the
// end's flush takes them all.
TEST_F(SerialPortOnPty, AHangUpBehindTheReadAheadComesAfterItsLastByte) {
  port.open(kNoWait);
  UniqueFd side = pty.openSlave(O_NONBLOCK);
  Bytes sent(3000);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  pty.write(sent);
  auto deadline = Clock::now() + 5s;
  while (testing::bytesWaiting(side.get()) < 3000 && Clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(runUntil([&] { return port.ring().ringCount() == ReceiveRing::capacity; }));
  side.reset();
  pty.closeMaster();
  EXPECT_EQ(codeRaisedBy([&] { port.writeByte('x'); }), err::DeviceIoError);

  Bytes got;
  EXPECT_TRUE(runUntil([&] {
    while (got.size() < sent.size() && !port.atEnd()) got.push_back(port.readByte());
    return got.size() == sent.size();
  }));
  EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size();
  EXPECT_EQ(codeRaisedBy([&] { port.readByte(); }), err::DeviceIoError);
}

TEST_F(SerialPortOnPty, TheEndsFlushTakesTheReadAheadBytes) {
  port.open(kNoWait);
  UniqueFd side = pty.openSlave(O_NONBLOCK);
  Bytes sent(3000);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 11 + 3);
  pty.write(sent);
  auto deadline = Clock::now() + 5s;
  while (testing::bytesWaiting(side.get()) < 3000 && Clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(runUntil([&] { return port.ring().ringCount() == ReceiveRing::capacity; }));
  // The loop runs no more: the end takes what was taken off the line.
  Bytes got;
  while (const std::optional<std::uint8_t> byte = port.takeHeldByte()) got.push_back(*byte);
  EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size();
}

// The same after a paced read: the timer's read takes a full ring's room of
// line bytes, and the line is polled again for the rest.
TEST_F(SerialPortOnPty, AFullReadByThePacingTimerLeavesTheLinePolled) {
  port.open("9600,N,8,1,DS0,CS0,CD0");
  // Two bytes a millisecond apart start the pacing; the marked ones come
  // during its delay.
  std::jthread writer([&] {
    pty.write({'a'});
    std::this_thread::sleep_for(1ms);
    pty.write({'b'});
    std::this_thread::sleep_for(1ms);
    pty.write(Bytes(300, 0xFF));
  });
  Bytes expected(302, 0xFF);
  expected[0] = 'a';
  expected[1] = 'b';
  EXPECT_EQ(readWaiting(expected.size(), 5s), expected);
}

// A line that brings more than a pacing delay's worth at its speed (a pty
// fed as fast as it takes bytes) is not paced: a byte that waits in the
// kernel after such a run is read at the next poll.
TEST_F(SerialPortOnPty, ALineFasterThanItsSettingsIsNotPaced) {
  port.open("9600,N,8,1,DS0,CS0,CD0");
  UniqueFd side = pty.openSlave(O_NONBLOCK);
  std::jthread writer([&] {
    pty.write({'a'});
    std::this_thread::sleep_for(1ms);
    pty.write(Bytes(2000, 'b'));
  });
  ASSERT_EQ(readWaiting(2001, 5s).size(), 2001u);
  writer.join();
  pty.write({'c'});
  auto deadline = Clock::now() + 5s;
  while (testing::bytesWaiting(side.get()) < 1 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(testing::bytesWaiting(side.get()), 1);
  loop.pollNow();
  EXPECT_EQ(port.ring().ringCount(), 1);
}

// A hang-up while the line is out of the poll set is seen when the timer
// reads the line: the held byte first, then 57.
TEST_F(SerialPortOnPty, AHangUpDuringThePacingDelayIsSeen) {
  port.open("9600,N,8,1,DS0,CS0,CD0");
  pty.write({'x'});
  ASSERT_TRUE(runUntil([&] { return port.ring().ringCount() == 1; }));
  pty.closeMaster();
  EXPECT_EQ(port.readByte(), 'x');
  EXPECT_TRUE(runUntil([&] { return !port.atEnd(); }, 2s));
  EXPECT_EQ(codeRaisedBy([&] { port.readByte(); }), err::DeviceIoError);
}

// Each read from the line marks its first byte with the time it was taken:
// a second read, sent well after the first, gets a later time, and the other
// bytes of a read get none.
TEST_F(SerialPortOnPty, TheFirstByteOfEachReadCarriesTheReadsTime) {
  port.open(kNoWait);
  const auto before = std::chrono::system_clock::now();
  pty.send("abc");
  ASSERT_TRUE(runUntil([&] { return port.ring().ringCount() == 3; }));
  std::vector<bool> starts;
  std::optional<ReadTime> first;
  for (int i = 0; i < 3; ++i) {
    port.readByte();
    starts.push_back(port.readStartOfLastByte().has_value());
    if (i == 0) first = port.readStartOfLastByte();
  }
  EXPECT_EQ(starts, (std::vector<bool>{true, false, false}));
  ASSERT_TRUE(first.has_value());
  EXPECT_GE(first->utc, before);
  EXPECT_LE(first->utc, std::chrono::system_clock::now());

  std::this_thread::sleep_for(5ms);  // the setting of the case: a later read
  pty.send("d");
  const Bytes d = readWaiting(1);
  ASSERT_EQ(d, Bytes{'d'});
  const std::optional<ReadTime> second = port.readStartOfLastByte();
  ASSERT_TRUE(second.has_value());
  EXPECT_GE(second->monotonic - first->monotonic, 5ms);
}

struct HangUpCase {
  const char* name;
  Bytes held;
};

void PrintTo(const HangUpCase& c, std::ostream* os) { *os << c.name; }

class SerialPortHangUp : public SerialPortOnPty, public ::testing::WithParamInterface<HangUpCase> {};

TEST_P(SerialPortHangUp, HeldBytesFirstThen57WithoutAnotherByte) {
  const Bytes& held = GetParam().held;
  port.open(kNoWait);
  if (!held.empty()) {
    pty.write(held);
    ASSERT_TRUE(runUntil([&] { return port.ring().ringCount() == held.size(); }));
  }
  const int notesBefore = notes;
  pty.closeMaster();

  Bytes got;
  for (std::size_t i = 0; i < held.size(); ++i) got.push_back(port.readByte());
  EXPECT_EQ(got, held);
  EXPECT_TRUE(runUntil([&] { return !port.atEnd(); }, 2s)) << "a line that is gone is never at its end";
  EXPECT_EQ(codeRaisedBy([&] { port.readByte(); }), err::DeviceIoError);
  EXPECT_EQ(notes, notesBefore + 1) << "the hang-up is noted once";
  EXPECT_FALSE(port.atEnd());
}

INSTANTIATE_TEST_SUITE_P(Lines, SerialPortHangUp,
                         ::testing::Values(HangUpCase{"nothing_held", {}},
                                           HangUpCase{"bytes_held", {'a', 0xFF, 'c'}}),
                         [](const ::testing::TestParamInfo<HangUpCase>& info) {
                           return std::string(info.param.name);
                         });

// While the hung-up descriptor is held the kernel keeps the old node, and a
// returning USB adapter is numbered anew: the port lets it go at once, and
// still delivers what it had received.
TEST_F(SerialPortOnPty, AHungUpLineIsClosedAtOnceAndItsHeldBytesStillCome) {
  port.open(kNoWait);
  const Bytes held{'o', 'k', '\n'};
  pty.write(held);
  ASSERT_TRUE(runUntil([&] { return port.ring().ringCount() == held.size(); }));
  pty.closeMaster();
  const std::size_t fds = testing::openFdCount();

  EXPECT_TRUE(runUntil([&] { return testing::openFdCount() == fds - 1; }, 2s));
  EXPECT_TRUE(port.isOpen());
  EXPECT_EQ(port.takeLastFailure(), LineFailure::HungUp);
  EXPECT_EQ(port.takeLastFailure(), LineFailure::None) << "taking it forgets it";
  EXPECT_EQ(readWaiting(held.size()), held);
  EXPECT_EQ(codeRaisedBy([&] { port.readByte(); }), err::DeviceIoError);
  EXPECT_EQ(codeRaisedBy([&] { port.writeByte('x'); }), err::DeviceIoError);
  port.close();
  EXPECT_FALSE(port.isOpen());
}

TEST_F(SerialPortOnPty, AHeldLineIsAnotherFailureAndAnOpenThatSucceedsForgetsIt) {
  UniqueFd other = pty.openSlave(O_NONBLOCK);
  ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(codeRaisedBy([&] { port.open(kNoWait); }), err::FileAlreadyOpen);
  EXPECT_EQ(port.takeLastFailure(), LineFailure::Other);
  other.reset();
  port.open(kNoWait);
  EXPECT_EQ(port.takeLastFailure(), LineFailure::None);
}

TEST_F(SerialPortOnPty, ALineAnotherProgramHoldsIs55AndNothingIsLeftOpen) {
  UniqueFd other = pty.openSlave(O_NONBLOCK);
  ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
  std::size_t fds = testing::openFdCount();
  EXPECT_EQ(codeRaisedBy([&] { port.open(kNoWait); }), err::FileAlreadyOpen);
  EXPECT_FALSE(port.isOpen());
  EXPECT_EQ(testing::openFdCount(), fds);
}

TEST_F(SerialPortOnPty, TheLockIsHeldWhileOpenAndReleasedAtTheClose) {
  port.open(kNoWait);
  EXPECT_TRUE(lockedByOthers());
  port.close();
  EXPECT_FALSE(port.isOpen());
  EXPECT_FALSE(lockedByOthers());
}

TEST_F(SerialPortOnPty, SecondOpenIs55AndLeavesTheFirstUndisturbed) {
  port.open(kNoWait);
  EXPECT_EQ(codeRaisedBy([&] { port.open("9600,E,7,1,DS0,CS0,CD0"); }), err::FileAlreadyOpen);
  EXPECT_TRUE(port.isOpen());
  EXPECT_EQ(port.settings().divisor, 24);
  pty.write({'z'});
  EXPECT_EQ(readWaiting(1), (Bytes{'z'}));
}

TEST_F(SerialPortOnPty, MalformedSettingsAre64AndNothingIsLeftOpen) {
  std::size_t fds = testing::openFdCount();
  EXPECT_EQ(codeRaisedBy([&] { port.open("4800,N,8,DS0,CS0,CD0"); }), err::BadFileName);
  EXPECT_FALSE(port.isOpen());
  EXPECT_EQ(testing::openFdCount(), fds);
  EXPECT_FALSE(lockedByOthers());
  port.open(kNoWait);
  EXPECT_TRUE(port.isOpen());
}

// The port learns at its construction whether the speeds above 9600 are
// allowed; without them such a speed is a malformed text like any other.
TEST_F(SerialPortOnPty, HighSpeedsOpenOnlyOnAPortThatAllowsThem) {
  EXPECT_EQ(codeRaisedBy([&] { port.open("115200,N,8,1,DS0,CS0,CD0"); }), err::BadFileName);
  EXPECT_FALSE(port.isOpen());
  EXPECT_FALSE(lockedByOthers());

  SerialPort fast(
      1, {pty.slavePath(), registry}, loop, [] { return true; }, SpeedRange::WithHighSpeeds);
  fast.open("921600,N,8,1,DS0,CS0,CD0");
  EXPECT_EQ(fast.settings().bitsPerSecond, 921600u);
  UniqueFd side = pty.openSlave(O_NONBLOCK);
  termios t = testing::termiosOf(side.get());
  EXPECT_EQ(cfgetispeed(&t), B921600);
  pty.write({'h', 's'});
  Bytes got;
  ASSERT_TRUE(runUntil([&] {
    while (!fast.atEnd()) got.push_back(fast.readByte());
    return got.size() == 2;
  }));
  EXPECT_EQ(got, (Bytes{'h', 's'}));
  fast.close();
  // A speed of its own is set by number; one past the rules is malformed.
  fast.open("14400,N,8,1,DS0,CS0,CD0");
  EXPECT_EQ(lineSpeed(side.get()), 14400u);
  fast.close();
  EXPECT_EQ(codeRaisedBy([&] { fast.open("4000001,N,8,1,DS0,CS0,CD0"); }), err::BadFileName);
}

// A pty has no modem lines: a wait for DCD runs out after its checks.
TEST_F(SerialPortOnPty, ModemLinesThatNeverComeUpAre24) {
  std::size_t fds = testing::openFdCount();
  auto start = Clock::now();
  EXPECT_EQ(codeRaisedBy([&] { port.open("4800,N,8,1,DS0,CS0,CD100"); }), err::DeviceTimeout);
  // Three checks one tick apart take at least two whole ticks.
  EXPECT_GE(Clock::now() - start, 2 * 54ms);
  EXPECT_FALSE(port.isOpen());
  EXPECT_EQ(testing::openFdCount(), fds);
  EXPECT_FALSE(lockedByOthers());
}

TEST_F(SerialPortOnPty, CloseLeavesTheLineQuietAndTheRingUntilTheNextOpen) {
  UniqueFd side = pty.openSlave(O_NONBLOCK);
  termios echoing = testing::termiosOf(side.get());
  echoing.c_lflag |= ECHO | ICANON;
  ASSERT_EQ(::tcsetattr(side.get(), TCSANOW, &echoing), 0);

  port.open(kNoWait);
  pty.write({'a', 'b', 'c'});
  ASSERT_TRUE(runUntil([&] { return port.ring().ringCount() == 3; }));
  const int notesAtClose = notes;
  port.close();
  EXPECT_FALSE(port.isOpen());
  termios closed = testing::termiosOf(side.get());
  EXPECT_EQ(closed.c_lflag & (ECHO | ICANON), 0u);
  EXPECT_EQ(port.ring().ringCount(), 3);

  // The line has left the poll set.
  pty.write({'d'});
  loop.runOnce(Clock::now() + 50ms);
  EXPECT_EQ(notes, notesAtClose);
  EXPECT_TRUE(port.atEnd());
  EXPECT_EQ(codeRaisedBy([&] { port.readByte(); }), err::BadFileMode);

  port.open(kNoWait);
  EXPECT_EQ(port.ring().ringCount(), 0);
  EXPECT_EQ(port.pendingError(), err::None);
}

TEST_F(SerialPortOnPty, WrittenBytesReachTheLineUntranslated) {
  port.open(kNoWait);
  for (std::uint8_t b : {std::uint8_t{'\n'}, std::uint8_t{0xFF}, std::uint8_t{'A'}, std::uint8_t{0}}) {
    port.writeByte(b);
  }
  EXPECT_EQ(pty.readFromLine(4, 2s), (Bytes{'\n', 0xFF, 'A', 0}));
}

TEST_F(SerialPortOnPty, WriteToAHungUpLineIs57) {
  port.open(kNoWait);
  pty.closeMaster();
  EXPECT_EQ(codeRaisedBy([&] { port.writeByte('x'); }), err::DeviceIoError);
}

struct RestoreCase {
  const char* name;
  bool byDestructor;
};

void PrintTo(const RestoreCase& c, std::ostream* os) { *os << c.name; }

class SerialPortRestore : public SerialPortOnPty, public ::testing::WithParamInterface<RestoreCase> {};

TEST_P(SerialPortRestore, SettingsFoundAtTheFirstOpenArePutBack) {
  UniqueFd side = pty.openSlave(O_NONBLOCK);
  termios found = testing::termiosOf(side.get());
  found.c_lflag |= ECHO | ICANON | ISIG;
  found.c_cflag |= CSTOPB;
  cfsetispeed(&found, B2400);
  cfsetospeed(&found, B2400);
  ASSERT_EQ(::tcsetattr(side.get(), TCSANOW, &found), 0);
  found = testing::termiosOf(side.get());

  {
    SerialPort scoped(1, {pty.slavePath(), registry}, loop, [] { return true; });
    scoped.open(kNoWait);
    scoped.close();
    scoped.open("9600,N,8,1,DS0,CS0,CD0");  // finds the quiet line the close left
    if (!GetParam().byDestructor) {
      scoped.restoreFoundSettings();
      EXPECT_FALSE(scoped.isOpen());
    }
  }
  termios after = testing::termiosOf(side.get());
  EXPECT_EQ(cfgetospeed(&after), B2400);
  EXPECT_EQ(after.c_lflag, found.c_lflag);
  EXPECT_EQ(after.c_iflag, found.c_iflag);
  EXPECT_EQ(after.c_oflag, found.c_oflag);
  EXPECT_EQ(after.c_cflag, found.c_cflag);
}

INSTANTIATE_TEST_SUITE_P(Ends, SerialPortRestore,
                         ::testing::Values(RestoreCase{"restore_call", false},
                                           RestoreCase{"destructor", true}),
                         [](const ::testing::TestParamInfo<RestoreCase>& info) {
                           return std::string(info.param.name);
                         });

// Both ports may name one device; the state the run first found is the one
// put back by whichever port holds it at the end.
TEST_F(SerialPortOnPty, ADeviceBothPortsNameGetsItsFirstFoundSettingsBack) {
  UniqueFd side = pty.openSlave(O_NONBLOCK);
  const termios firstFound = testing::setFoundSettings(side.get());

  SerialPort com2(2, {pty.slavePath(), registry}, loop, [] { return true; });
  port.open(kNoWait);
  EXPECT_EQ(codeRaisedBy([&] { com2.open(kNoWait); }), err::FileAlreadyOpen);
  port.close();
  com2.open("9600,N,8,1,DS0,CS0,CD0");  // finds the quiet line port 1 left
  port.restoreFoundSettings();
  com2.restoreFoundSettings();
  EXPECT_FALSE(com2.isOpen());

  termios after = testing::termiosOf(side.get());
  EXPECT_EQ(cfgetospeed(&after), B600);
  EXPECT_EQ(after.c_lflag, firstFound.c_lflag);
  EXPECT_EQ(after.c_cflag, firstFound.c_cflag);
}

// The end never opens a device again (an open raises DTR, which resets many
// boards): the settings go back on the descriptor held, even when the name
// is gone, and a line closed before the end stays as its quiet close left it.
TEST(SerialPortEnd, TheEndRestoresOnTheHeldLineAndNeverReopensIt) {
  testing::TempDir dir("sorvel-serial");
  const std::string link = dir.file("line");
  testing::Pty pty;
  ASSERT_EQ(::symlink(pty.slavePath().c_str(), link.c_str()), 0);
  UniqueFd side = pty.openSlave(O_NONBLOCK);
  const termios found = testing::setFoundSettings(side.get());

  EventLoop loop;
  FoundSettingsRegistry registry;
  {
    SerialPort port(1, {link, registry}, loop, [] { return true; });
    port.open(kNoWait);
    ::unlink(link.c_str());  // only the held descriptor still reaches the line
    port.restoreFoundSettings();
    EXPECT_FALSE(port.isOpen());
  }
  termios after = testing::termiosOf(side.get());
  EXPECT_EQ(cfgetospeed(&after), B600);
  EXPECT_EQ(after.c_lflag, found.c_lflag);

  ASSERT_EQ(::symlink(pty.slavePath().c_str(), link.c_str()), 0);
  {
    SerialPort port(1, {link, registry}, loop, [] { return true; });
    port.open(kNoWait);
    port.close();
    port.restoreFoundSettings();
  }
  after = testing::termiosOf(side.get());
  EXPECT_EQ(after.c_lflag & (ECHO | ICANON), 0u) << "a closed line was opened again to restore it";
}

// The name of a line that hung up may later name another device (a new
// adapter, a reused pty): that device keeps its own settings at the end.
TEST(SerialPortEnd, ALineThatHungUpIsNotRestoredOntoWhatNowHasItsName) {
  testing::TempDir dir("sorvel-serial");
  const std::string link = dir.file("line");
  testing::Pty first;
  testing::Pty second;
  ASSERT_EQ(::symlink(first.slavePath().c_str(), link.c_str()), 0);
  termios secondsOwn{};
  {
    EventLoop loop;
    FoundSettingsRegistry registry;
    SerialPort port(1, {link, registry}, loop, [] { return true; });
    port.open(kNoWait);
    first.closeMaster();
    auto deadline = Clock::now() + 5s;
    while (port.atEnd() && Clock::now() < deadline) loop.runOnce(Clock::now() + 10ms);
    EXPECT_EQ(codeRaisedBy([&] { port.readByte(); }), err::DeviceIoError);

    ::unlink(link.c_str());
    ASSERT_EQ(::symlink(second.slavePath().c_str(), link.c_str()), 0);
    UniqueFd side = second.openSlave(O_NONBLOCK);
    secondsOwn = testing::termiosOf(side.get());
    cfsetospeed(&secondsOwn, B1200);
    secondsOwn.c_lflag |= ECHO;
    ASSERT_EQ(::tcsetattr(side.get(), TCSANOW, &secondsOwn), 0);
    secondsOwn = testing::termiosOf(side.get());
  }
  UniqueFd side = second.openSlave(O_NONBLOCK);
  termios after = testing::termiosOf(side.get());
  EXPECT_EQ(cfgetospeed(&after), B1200);
  EXPECT_EQ(after.c_lflag, secondsOwn.c_lflag);
  EXPECT_EQ(after.c_cflag, secondsOwn.c_cflag);
}

// A name that led to one device may lead to another by the next open (a
// symbolic link pointed elsewhere): each device gets back what it had.
TEST(SerialPortEnd, ALinkPointedAtAnotherDeviceGetsThatDevicesOwnSettingsBack) {
  testing::TempDir dir("sorvel-serial");
  const std::string link = dir.file("line");
  testing::Pty first;
  testing::Pty second;
  UniqueFd firstSide = first.openSlave(O_NONBLOCK);
  const termios firstFound = testing::setFoundSettings(firstSide.get());
  UniqueFd secondSide = second.openSlave(O_NONBLOCK);
  termios secondFound = testing::termiosOf(secondSide.get());
  cfsetospeed(&secondFound, B1200);
  secondFound.c_lflag |= ECHO | ICANON;
  ASSERT_EQ(::tcsetattr(secondSide.get(), TCSANOW, &secondFound), 0);
  secondFound = testing::termiosOf(secondSide.get());
  ASSERT_NE(cfgetospeed(&firstFound), cfgetospeed(&secondFound));

  ASSERT_EQ(::symlink(first.slavePath().c_str(), link.c_str()), 0);
  {
    EventLoop loop;
    FoundSettingsRegistry registry;
    SerialPort port(1, {link, registry}, loop, [] { return true; });
    port.open(kNoWait);
    port.close();
    ::unlink(link.c_str());
    ASSERT_EQ(::symlink(second.slavePath().c_str(), link.c_str()), 0);
    port.open(kNoWait);
    port.restoreFoundSettings();
  }
  const termios after = testing::termiosOf(secondSide.get());
  EXPECT_EQ(cfgetospeed(&after), B1200) << "the first device's settings were put on the second";
  EXPECT_EQ(after.c_lflag, secondFound.c_lflag);
  EXPECT_EQ(after.c_cflag, secondFound.c_cflag);
}

struct UnavailableCase {
  const char* name;
  std::string (*path)(const std::string& tempDir);
  LineFailure failure;  // whether the device's return is worth waiting for
};

void PrintTo(const UnavailableCase& c, std::ostream* os) { *os << c.name; }

class SerialPortUnavailable : public ::testing::TestWithParam<UnavailableCase> {};

// The device is checked before the settings: even a text that would be 64
// gives 68 when there is no device.
TEST_P(SerialPortUnavailable, NoUsableDeviceIs68) {
  testing::TempDir dir("sorvel-serial");
  std::string path = GetParam().path(dir.path().string());

  EventLoop loop;
  FoundSettingsRegistry registry;
  SerialPort port(1, {path, registry}, loop, [] { return true; });
  std::size_t fds = testing::openFdCount();
  EXPECT_EQ(codeRaisedBy([&] { port.open("19200"); }), err::DeviceUnavailable);
  EXPECT_EQ(port.takeLastFailure(), GetParam().failure);
  EXPECT_FALSE(port.isOpen());
  EXPECT_EQ(testing::openFdCount(), fds);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, SerialPortUnavailable,
    ::testing::Values(UnavailableCase{"missing", [](const std::string& d) { return d + "/ttyNone"; },
                                      LineFailure::NameMissing},
                      UnavailableCase{"missing_directory", [](const std::string& d) { return d + "/no/tty"; },
                                      LineFailure::NameMissing},
                      UnavailableCase{"regular_file",
                                      [](const std::string& d) {
                                        std::string p = d + "/plain";
                                        UniqueFd(::open(p.c_str(), O_CREAT | O_WRONLY, 0600));
                                        return p;
                                      },
                                      LineFailure::Other},
                      UnavailableCase{"directory",
                                      [](const std::string& d) {
                                        std::string p = d + "/sub";
                                        ::mkdir(p.c_str(), 0700);
                                        return p;
                                      },
                                      LineFailure::Other}),
    [](const ::testing::TestParamInfo<UnavailableCase>& info) { return std::string(info.param.name); });

TEST(SerialPortTwo, OpensTheDeviceTheRunNamesForIt) {
  testing::Pty pty;
  EventLoop loop;
  FoundSettingsRegistry registry;
  SerialPort port(2, {pty.slavePath(), registry}, loop, [] { return true; });
  port.open(kNoWait);
  pty.write({'2'});
  Bytes got;
  auto deadline = Clock::now() + 5s;
  while (got.empty() && Clock::now() < deadline) {
    if (!port.atEnd())
      got.push_back(port.readByte());
    else
      loop.runOnce(Clock::now() + 10ms);
  }
  EXPECT_EQ(got, Bytes{'2'});
  port.close();
}

}  // namespace
}  // namespace sorvel
