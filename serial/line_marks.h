#pragma once
// Undoes the kernel's PARMRK marking (\377 \0 c a byte with a line error,
// \377 \0 \0 a break, \377 \377 a real 0xFF) one byte at a time, so a mark split
// across reads decodes the same; TIOCGICOUNT's counters then say what a mark was.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "events/errors.h"

namespace sorvel {

struct ReceivedByte {
  std::uint8_t value;
  bool lineError;  // arrived with a parity or framing error, or is a break
  bool operator==(const ReceivedByte&) const = default;
};

class LineMarkDecoder {
 public:
  // Feeds one byte as read from the line; returns the byte it completes.
  std::optional<ReceivedByte> feed(std::uint8_t raw) {
    switch (state_) {
      case State::Data:
        if (raw == kMark) {
          state_ = State::AfterMark;
          return std::nullopt;
        }
        return ReceivedByte{raw, false};
      case State::AfterMark:
        if (raw == 0) {
          state_ = State::MarkedByte;
          return std::nullopt;
        }
        state_ = State::Data;
        // \377 \377 is a real 0xFF.  Anything else after \377 is no mark the
        // kernel makes: the byte is kept, flagged, rather than silently trusted.
        return ReceivedByte{raw, raw != kMark};
      case State::MarkedByte:
        state_ = State::Data;
        return ReceivedByte{raw, true};
    }
    return std::nullopt;
  }

  template <typename Emit>
  void feed(std::span<const std::uint8_t> raw, Emit&& emit) {
    for (std::uint8_t byte : raw) {
      if (auto decoded = feed(byte)) emit(*decoded);
    }
  }

  // True while the bytes fed so far end inside a mark.
  bool midMark() const { return state_ != State::Data; }
  void reset() { state_ = State::Data; }
  // The byte that begins every mark the kernel makes (PARMRK).
  static constexpr std::uint8_t kMark = 0xFF;

 private:
  enum class State : std::uint8_t { Data, AfterMark, MarkedByte };
  State state_ = State::Data;
};

// The counters of TIOCGICOUNT that matter to the reader.  `rx` counts every
// character the driver took from the UART, those it then dropped (bufOverrun)
// included: it tells how many the kernel still holds.
struct LineErrorCounts {
  std::uint32_t frame = 0;
  std::uint32_t parity = 0;
  std::uint32_t brk = 0;
  std::uint32_t overrun = 0;
  std::uint32_t bufOverrun = 0;
  std::uint32_t rx = 0;
  bool operator==(const LineErrorCounts&) const = default;
};

// The kinds of line error a user is told the count of.
enum class LineErrorKind : std::uint8_t { Break, Framing, Parity, Overrun, Overflow };

// How many of each kind of line error a stretch of capture saw (a pass, the
// run): bytes the line itself lost or garbled, one count per byte (a break
// counts once).  Plain data, for the journal and the metrics.
struct LineErrorTally {
  std::uint64_t breaks = 0;
  std::uint64_t framing = 0;
  std::uint64_t parity = 0;
  std::uint64_t overruns = 0;   // lost in the UART: the driver came too late
  std::uint64_t overflows = 0;  // lost for want of room in the kernel's buffer

  void add(LineErrorKind kind, std::uint64_t count = 1);
  std::uint64_t of(LineErrorKind kind) const;
  LineErrorTally& operator+=(const LineErrorTally& other);
  bool operator==(const LineErrorTally&) const = default;
};

// Each kind's count, in the order of LineErrorKind.
inline constexpr std::uint64_t LineErrorTally::*kTallyOfKind[] = {
    &LineErrorTally::breaks, &LineErrorTally::framing, &LineErrorTally::parity, &LineErrorTally::overruns,
    &LineErrorTally::overflows};

inline void LineErrorTally::add(LineErrorKind kind, std::uint64_t count) {
  this->*kTallyOfKind[static_cast<std::size_t>(kind)] += count;
}
inline std::uint64_t LineErrorTally::of(LineErrorKind kind) const {
  return this->*kTallyOfKind[static_cast<std::size_t>(kind)];
}
inline LineErrorTally& LineErrorTally::operator+=(const LineErrorTally& other) {
  for (auto count : kTallyOfKind) this->*count += other.*count;
  return *this;
}

// How far the counters moved since `baseline` (counters wrap as unsigned).
LineErrorCounts countsSince(const LineErrorCounts& now, const LineErrorCounts& baseline);

struct ParityRule {
  bool parityEnabled;  // the line is set for parity
  bool parityCheck;    // parity errors are reported
};

// The line errors a move of the driver's counters tells of.
LineErrorTally tallyOf(const LineErrorCounts& delta);

// What a marked byte was when no counters say: with parity on the line a
// parity error, else a break for a marked zero (as the kernel marks one) and
// a framing error for any other byte.
LineErrorKind kindOfUncountedMark(std::uint8_t value, ParityRule rule);

// The error that counters alone place, 69 or 57 or none: bytes lost in the
// UART (an overrun) or for want of room in the kernel carry no mark.  When both
// moved together their order is unknown and the loss in the kernel is reported.
ErrorCode unmarkedLineError(const LineErrorCounts& delta);

// Under PARMRK every counted framing error, parity error and break comes with
// its own mark in the stream, but the driver counts it at interrupt time, long
// before the reader meets the mark.  The counts are kept here until their
// marks arrive, and each mark takes one to say what it was.
class UnmatchedMarkCounts {
 public:
  void add(const LineErrorCounts& delta) {
    frame_ += delta.frame;
    parity_ += delta.parity;
    brk_ += delta.brk;
  }
  // The error a marked byte of `value` records (57 or none), taking one count;
  // a mark with no count left is judged alone.
  ErrorCode takeFor(std::uint8_t value, ParityRule rule);
  void clear() { *this = UnmatchedMarkCounts{}; }

 private:
  std::uint32_t frame_ = 0;
  std::uint32_t parity_ = 0;
  std::uint32_t brk_ = 0;
};

}  // namespace sorvel
