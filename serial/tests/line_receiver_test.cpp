#include "serial/line_receiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "events/testing/raised.h"

namespace sorvel {
namespace {

using testing::codeRaisedBy;

using Bytes = std::vector<std::uint8_t>;

struct Receiving {
  ReceiveRing ring;
  int notes = 0;
  LineReceiver receiver{ring, [this] {
                          ++notes;
                          return true;
                        }};

  // Every chunk that stores bytes notes the event, or no handler would take them.
  void accept(const Bytes& raw, std::optional<LineErrorCounts> counts = std::nullopt, std::size_t held = 0) {
    const std::uint64_t storedBefore = ring.stored();
    const int notesBefore = notes;
    receiver.accept(raw, counts, held);
    if (ring.stored() > storedBefore) {
      EXPECT_GT(notes, notesBefore) << "stored bytes without a note";
    }
  }

  // What the reader gets before the recorded error, if any, is raised.
  Bytes drain() {
    Bytes out;
    while (!ring.empty() && !ring.errorDue()) out.push_back(*ring.take());
    return out;
  }

  // Reads `raw` as the port does when the kernel holds it all: a ring's room
  // at a time, the reader taking every byte between reads, the counters of
  // each read as given; returns what the reader got before an error was due.
  Bytes readHeld(const Bytes& raw, const LineErrorCounts& counts, std::size_t fionread = 0) {
    Bytes out;
    for (std::size_t at = 0; at < raw.size(); at += ReceiveRing::capacity) {
      const std::size_t end = std::min(raw.size(), at + ReceiveRing::capacity);
      accept(Bytes(raw.begin() + at, raw.begin() + end), counts, at == 0 ? fionread : 0);
      const Bytes got = drain();
      out.insert(out.end(), got.begin(), got.end());
    }
    return out;
  }
};

// Characters as n_tty hands them over under PARMRK: a real 0xFF doubled.
Bytes asRead(const Bytes& characters) {
  Bytes raw;
  for (std::uint8_t c : characters) {
    raw.push_back(c);
    if (c == 0xFF) raw.push_back(0xFF);
  }
  return raw;
}

Bytes everyValue(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  return out;
}

// One note for a chunk's bytes, not one each; a chunk that stores nothing
// (the first byte of a mark) starts no handler.
TEST(LineReceiver, MasksEveryByteAndNotesTheStoredChunkOnce) {
  Receiving r;
  r.receiver.start(0x7F, ParityRule{true, false}, std::nullopt);
  r.accept({0xC1, 0x41, 0xFF, 0xFF, 0x80});
  EXPECT_EQ(r.notes, 1);
  EXPECT_EQ(r.drain(), (Bytes{0x41, 0x41, 0x7F, 0x00}));
  r.accept({0xFF});
  EXPECT_EQ(r.notes, 1) << "nothing stored yet";
  r.accept({0xFF, 0x42});
  EXPECT_EQ(r.notes, 2);
  EXPECT_EQ(r.drain(), (Bytes{0x7F, 0x42}));
}

// A marked stream decodes the same however the reads cut it.
TEST(LineReceiver, MarkSplitAcrossReadsDecodesTheSame) {
  const Bytes raw{'a', 0xFF, 0xFF, 'b', 0xFF, 0, 'c', 'd', 0xFF, 0, 0, 0xFF, 0xFF, 'e', 0xFF, 0, 0xFF};
  const Bytes delivered{'a', 0xFF, 'b', 'c', 'd', 0, 0xFF, 'e', 0xFF};
  for (std::size_t first = 0; first <= raw.size(); ++first) {
    for (std::size_t second = first; second <= raw.size(); ++second) {
      // Parity set but unchecked and no counters: marks record nothing, so
      // every decoded byte can be taken and compared.
      Receiving quiet;
      quiet.receiver.start(0xFF, ParityRule{true, false}, std::nullopt);
      quiet.accept(Bytes(raw.begin(), raw.begin() + first));
      quiet.accept(Bytes(raw.begin() + first, raw.begin() + second));
      quiet.accept(Bytes(raw.begin() + second, raw.end()));
      EXPECT_EQ(quiet.drain(), delivered) << "cut at " << first << ", " << second;
      EXPECT_LE(quiet.notes, 3) << "at most one note a chunk";

      // Without parity the same marks are framing errors: 57 recorded.
      Receiving framed;
      framed.receiver.start(0xFF, ParityRule{false, false}, std::nullopt);
      framed.accept(Bytes(raw.begin(), raw.begin() + first));
      framed.accept(Bytes(raw.begin() + first, raw.begin() + second));
      framed.accept(Bytes(raw.begin() + second, raw.end()));
      EXPECT_EQ(framed.ring.pendingError(), err::DeviceIoError) << "cut at " << first << ", " << second;
      EXPECT_EQ(framed.ring.ringCount(), delivered.size());
    }
  }
}

// A long stream of every byte value, marks among its plain bytes, comes out
// as the decoder fed one byte at a time gives it, whatever the chunks.
TEST(LineReceiver, PlainBytesBetweenMarksDecodeAsTheDecoderAlone) {
  Bytes raw;
  for (std::size_t i = 0; i < 3000; ++i) {
    const auto value = static_cast<std::uint8_t>(i * 131 + i / 7);
    raw.push_back(value);
    if (value == 0xFF) raw.push_back(0xFF);
    if (i % 97 == 5) raw.insert(raw.end(), {0xFF, 0, static_cast<std::uint8_t>(i)});
    if (i % 211 == 9) raw.insert(raw.end(), {0xFF, 0, 0});
  }
  for (const std::uint8_t mask : {std::uint8_t{0xFF}, std::uint8_t{0x7F}}) {
    Bytes expected;
    LineMarkDecoder reference;
    for (std::uint8_t byte : raw) {
      if (auto decoded = reference.feed(byte))
        expected.push_back(static_cast<std::uint8_t>(decoded->value & mask));
    }
    for (const std::size_t chunk :
         {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{100}, std::size_t{256}}) {
      SCOPED_TRACE(::testing::Message() << "mask " << int{mask} << ", chunks of " << chunk);
      Receiving r;
      // Parity set but unchecked and no counters: the marks record nothing.
      r.receiver.start(mask, ParityRule{true, false}, std::nullopt);
      Bytes got;
      for (std::size_t at = 0; at < raw.size(); at += chunk) {
        r.accept(Bytes(raw.begin() + static_cast<std::ptrdiff_t>(at),
                       raw.begin() + static_cast<std::ptrdiff_t>(std::min(raw.size(), at + chunk))));
        const Bytes drained = r.drain();
        got.insert(got.end(), drained.begin(), drained.end());
      }
      EXPECT_EQ(got, expected);
    }
  }
}

TEST(LineReceiver, CountersAreReadAgainstTheBaselineOfTheOpen) {
  const LineErrorCounts atOpen{5, 9, 2, 1, 3};
  Receiving r;
  r.receiver.start(0xFF, ParityRule{true, false}, atOpen);
  ASSERT_TRUE(r.receiver.keepsCounts());
  r.accept({'a'}, atOpen);
  EXPECT_EQ(r.ring.pendingError(), err::None) << "errors counted before the open are not this line's";

  LineErrorCounts parity = atOpen;
  ++parity.parity;
  r.accept({0xFF, 0, 'p'}, parity);
  EXPECT_EQ(r.ring.pendingError(), err::None) << "a parity error without PE is not reported";

  LineErrorCounts framing = parity;
  ++framing.frame;
  r.accept({0xFF, 0, 'f'}, framing);
  EXPECT_EQ(r.ring.pendingError(), err::DeviceIoError) << "a framing error is, parity or not";
  EXPECT_EQ(r.ring.ringCount(), 3) << "marked bytes are stored like any other";
}

TEST(LineReceiver, TheLaterChunksErrorReplacesTheEarlier) {
  const LineErrorCounts atOpen{};
  Receiving r;
  r.receiver.start(0xFF, ParityRule{false, false}, atOpen);
  LineErrorCounts lost = atOpen;
  lost.bufOverrun = 1;
  r.accept({'a'}, lost);
  EXPECT_EQ(r.ring.pendingError(), err::CommBufferOverflow);
  LineErrorCounts overrun = lost;
  overrun.overrun = 1;
  r.accept({'b'}, overrun);
  EXPECT_EQ(r.ring.pendingError(), err::DeviceIoError);
}

TEST(LineReceiver, ParityCheckedMarkWithoutCountersIs57) {
  Receiving r;
  r.receiver.start(0xFF, ParityRule{true, true}, std::nullopt);
  r.accept({'g', 0xFF, 0, 'p'});
  EXPECT_EQ(r.drain(), Bytes{'g'});
  EXPECT_EQ(codeRaisedBy([&] { r.ring.take(); }), err::DeviceIoError);
}

TEST(LineReceiver, HangUpDeliversHeldBytesThen57) {
  Receiving r;
  r.receiver.start(0xFF, ParityRule{false, false}, std::nullopt);
  r.accept({'x', 'y', 'z'});
  r.receiver.hangUp();
  EXPECT_TRUE(r.receiver.lineGone());
  EXPECT_EQ(r.ring.bytesBeforeError(), 3);
  EXPECT_EQ(r.notes, 2) << "the error is an event of its own, or no handler would read it";

  EXPECT_EQ(r.drain(), (Bytes{'x', 'y', 'z'}));
  EXPECT_EQ(r.ring.pendingError(), err::DeviceIoError);
  EXPECT_EQ(codeRaisedBy([&] { r.ring.take(); }), err::DeviceIoError);
  r.receiver.hangUp();
  EXPECT_EQ(r.notes, 2);
}

// Good bytes before a faulty one reach the reader before its error, whether
// the counters say what the mark was or not, and however the reads cut them.
TEST(LineReceiver, BytesBeforeAMarkedByteAreDeliveredBeforeItsError) {
  const Bytes raw{'E', 'E', 'E', 'E', 0xFF, 0, 'x', 'a', 'b'};
  LineErrorCounts framing{};
  framing.frame = 1;
  for (bool counted : {false, true}) {
    for (std::size_t cut = 0; cut <= raw.size(); ++cut) {
      SCOPED_TRACE(::testing::Message() << (counted ? "counted" : "no counters") << ", cut at " << cut);
      Receiving r;
      r.receiver.start(0xFF, ParityRule{false, false},
                       counted ? std::optional<LineErrorCounts>(LineErrorCounts{}) : std::nullopt);
      // The kernel counts the error once the mark is queued: with the chunk
      // that holds the mark, or the one before when the cut splits it.
      const bool markInFirst = cut >= 5;
      r.accept(Bytes(raw.begin(), raw.begin() + cut),
               counted ? std::optional(markInFirst ? framing : LineErrorCounts{}) : std::nullopt);
      r.accept(Bytes(raw.begin() + cut, raw.end()), counted ? std::optional(framing) : std::nullopt);
      EXPECT_EQ(r.drain(), (Bytes{'E', 'E', 'E', 'E'}));
      EXPECT_EQ(codeRaisedBy([&] { r.ring.take(); }), err::DeviceIoError);
    }
  }
}

// An overrun has no mark: it follows every byte that had arrived when the
// counter was seen, the kernel's unread ones included.
TEST(LineReceiver, ACountedErrorFollowsTheBytesTheKernelStillHeld) {
  Receiving r;
  r.receiver.start(0xFF, ParityRule{false, false}, LineErrorCounts{});
  LineErrorCounts overrun{};
  overrun.overrun = 1;
  r.accept({'a', 'b'}, overrun, 4);  // the kernel held four raw bytes: c, a doubled 0xFF, d
  EXPECT_EQ(r.ring.pendingError(), err::None);
  r.accept({'c', 0xFF}, overrun);
  r.accept({0xFF, 'd', 'e'}, overrun);
  EXPECT_EQ(r.drain(), (Bytes{'a', 'b', 'c', 0xFF, 'd'}));
  EXPECT_EQ(codeRaisedBy([&] { r.ring.take(); }), err::DeviceIoError);

  // With nothing held it follows the chunk at once; a hang-up places one
  // still waiting for the kernel's bytes.
  Receiving lost;
  lost.receiver.start(0xFF, ParityRule{false, false}, LineErrorCounts{});
  LineErrorCounts overflow{};
  overflow.bufOverrun = 1;
  lost.accept({'a'}, overflow);
  lost.accept({'b'}, overflow);
  EXPECT_EQ(lost.drain(), Bytes{'a'});
  EXPECT_EQ(codeRaisedBy([&] { lost.ring.take(); }), err::CommBufferOverflow);

  Receiving gone;
  gone.receiver.start(0xFF, ParityRule{false, false}, LineErrorCounts{});
  gone.accept({'a'}, overflow, 10);
  gone.receiver.hangUp();
  EXPECT_EQ(gone.drain(), Bytes{'a'});
  EXPECT_EQ(codeRaisedBy([&] { gone.ring.take(); }), err::DeviceIoError);
}

// The 8250 counts a break when it takes it from the UART, while the bytes
// before it still wait in the kernel: the count is seen reads before the mark.
// The mark, not the counter, places the error.
TEST(LineReceiver, ABreakCountedReadsBeforeItsMarkFollowsEveryByteBeforeIt) {
  const Bytes good = everyValue(600);
  Bytes raw = asRead(good);
  const Bytes breakMark{0xFF, 0, 0};
  raw.insert(raw.end(), breakMark.begin(), breakMark.end());
  raw.insert(raw.end(), {'a', 'f', 't'});
  const LineErrorCounts atOpen{0, 0, 4, 0, 0, 5000};
  LineErrorCounts counted = atOpen;
  counted.brk += 1;
  counted.rx += static_cast<std::uint32_t>(good.size() + 4);
  for (ParityRule rule : {ParityRule{false, false}, ParityRule{true, false}, ParityRule{true, true}}) {
    SCOPED_TRACE(::testing::Message() << "parity " << rule.parityEnabled << rule.parityCheck);
    Receiving r;
    r.receiver.start(0xFF, rule, atOpen);
    // FIONREAD as n_tty answers it: far fewer bytes than precede the break.
    EXPECT_EQ(r.readHeld(raw, counted, 90), good);
    EXPECT_EQ(codeRaisedBy([&] { r.ring.take(); }), err::DeviceIoError);
  }
}

// A parity error counted early takes effect at its marked byte: without the
// PE option the byte is a good one, with it 57 comes right before it.
TEST(LineReceiver, AParityCountWaitsForItsMark) {
  const Bytes raw = {'a', 'b', 'c', 0xFF, 0, 'p', 'd', 'e'};
  LineErrorCounts counted{};
  counted.parity = 1;
  counted.rx = 6;

  Receiving unchecked;
  unchecked.receiver.start(0xFF, ParityRule{true, false}, LineErrorCounts{});
  unchecked.accept({'a', 'b'}, counted);
  unchecked.accept({'c', 0xFF, 0, 'p', 'd', 'e'}, counted);
  EXPECT_EQ(unchecked.drain(), (Bytes{'a', 'b', 'c', 'p', 'd', 'e'}));
  EXPECT_EQ(unchecked.ring.pendingError(), err::None);

  Receiving checked;
  checked.receiver.start(0xFF, ParityRule{true, true}, LineErrorCounts{});
  checked.accept({'a', 'b'}, counted);
  checked.accept({'c', 0xFF, 0, 'p', 'd', 'e'}, counted);
  EXPECT_EQ(checked.drain(), (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(codeRaisedBy([&] { checked.ring.take(); }), err::DeviceIoError);
}

// An error without a mark, counted while the kernel still holds far more
// than FIONREAD (n_tty's own buffer) shows: the driver's rx count, less what
// it dropped and what was read, says how many characters come before it.
TEST(LineReceiver, AnUnmarkedErrorFollowsEveryCharacterTheKernelHeld) {
  struct Case {
    const char* name;
    std::uint32_t overrun;
    std::uint32_t bufOverrun;
    ErrorCode expected;
  };
  constexpr Case cases[] = {
      {"kernel buffer overflow", 0, 37, err::CommBufferOverflow},
      {"overrun", 1, 0, err::DeviceIoError},
  };
  const Bytes firstRead = everyValue(256);
  const Bytes held = everyValue(10'000);
  Bytes sent = firstRead;
  sent.insert(sent.end(), held.begin(), held.end());
  // Characters that came after the count: they follow the error.
  Bytes raw = asRead(sent);
  raw.insert(raw.end(), {'l', 'a', 't', 'e'});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LineErrorCounts atOpen{1, 2, 3, 4, 5, 0xFFFFFF00};  // rx wraps on its way
    LineErrorCounts counted = atOpen;
    counted.overrun += c.overrun;
    counted.bufOverrun += c.bufOverrun;
    counted.rx += static_cast<std::uint32_t>(sent.size()) + c.bufOverrun;
    Receiving r;
    r.receiver.start(0xFF, ParityRule{false, false}, atOpen);
    const Bytes delivered = r.readHeld(raw, counted, 4095);
    EXPECT_EQ(delivered.size(), sent.size());
    EXPECT_TRUE(delivered == sent) << "the characters before the error, in order";
    EXPECT_EQ(codeRaisedBy([&] { r.ring.take(); }), c.expected);
  }
}

TEST(LineReceiver, HangUpWithNothingHeldIs57AtOnceAndANewOpenForgetsIt) {
  Receiving r;
  r.receiver.start(0xFF, ParityRule{false, false}, std::nullopt);
  r.receiver.hangUp();
  EXPECT_EQ(r.ring.pendingError(), err::DeviceIoError);
  EXPECT_EQ(r.notes, 1);

  r.ring.clear();
  r.receiver.start(0xFF, ParityRule{false, false}, std::nullopt);
  EXPECT_FALSE(r.receiver.lineGone());
  r.accept({'n'});
  EXPECT_EQ(r.drain(), (Bytes{'n'}));
  EXPECT_EQ(r.ring.pendingError(), err::None);
}

// The counts a user is told: every error the driver counted since the open,
// by kind, also those the program never reaches because the pass ended at
// the first; errors counted before the open are not the pass's.
TEST(LineErrorCounting, TheDriversCountersSinceTheOpenGiveEachKind) {
  const LineErrorCounts atOpen{5, 9, 2, 1, 3, 100};
  Receiving r;
  r.receiver.start(0xFF, ParityRule{true, true}, atOpen);
  r.accept({'a'}, atOpen);
  EXPECT_EQ(r.receiver.errorTally(), LineErrorTally{});

  LineErrorCounts later = atOpen;
  later.frame += 2;
  later.parity += 3;
  later.brk += 1;
  r.accept({0xFF, 0, 'f', 0xFF, 0, 'g', 0xFF, 0, 'p', 0xFF, 0, 'q', 0xFF, 0, 'r', 0xFF, 0, 0}, later);
  later.overrun += 4;
  later.bufOverrun += 70;
  r.accept({'b'}, later);
  EXPECT_EQ(r.receiver.errorTally(), (LineErrorTally{1, 2, 3, 4, 70}));

  // The next open counts afresh against its own baseline.
  r.ring.clear();
  r.receiver.start(0xFF, ParityRule{true, true}, later);
  r.accept({'c'}, later);
  EXPECT_EQ(r.receiver.errorTally(), LineErrorTally{});
}

// A line without counters (a pty, a driver that keeps none) is counted by
// its marks: with parity on the line every mark is a parity error, without
// it a marked zero is a break and any other marked byte a framing error.
TEST(LineErrorCounting, MarksCountWhereTheDriverKeepsNoCounters) {
  struct Case {
    const char* name;
    ParityRule rule;
    LineErrorTally expected;
  };
  const Case cases[] = {
      {"no parity", ParityRule{false, false}, LineErrorTally{.breaks = 2, .framing = 1}},
      {"parity, not checked", ParityRule{true, false}, LineErrorTally{.parity = 3}},
      {"parity checked", ParityRule{true, true}, LineErrorTally{.parity = 3}},
  };
  const Bytes raw{'a', 0xFF, 0, 0, 'b', 0xFF, 0xFF, 0xFF, 0, 'x', 0xFF, 0, 0, 'c'};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cut at every place, so that a mark split across reads counts once.
    for (std::size_t cut = 0; cut <= raw.size(); ++cut) {
      Receiving r;
      r.receiver.start(0xFF, c.rule, std::nullopt);
      r.accept(Bytes(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(cut)));
      r.drain();
      r.ring.clear();
      r.accept(Bytes(raw.begin() + static_cast<std::ptrdiff_t>(cut), raw.end()));
      EXPECT_EQ(r.receiver.errorTally(), c.expected) << "cut at " << cut;
    }
  }
}

TEST(LineErrorCounting, ATallyAddsUpByKind) {
  LineErrorTally run;
  LineErrorTally pass;
  pass.add(LineErrorKind::Break);
  pass.add(LineErrorKind::Overflow, 512);
  pass.add(LineErrorKind::Framing, 2);
  run += pass;
  run += pass;
  EXPECT_EQ(run, (LineErrorTally{.breaks = 2, .framing = 4, .overflows = 1024}));
  EXPECT_EQ(run.of(LineErrorKind::Overflow), 1024u);
  EXPECT_EQ(run.of(LineErrorKind::Parity), 0u);
}

}  // namespace
}  // namespace sorvel
