#pragma once
// Undoes the kernel's PARMRK marking (\377 \0 c a byte with a line error,
// \377 \0 \0 a break, \377 \377 a real 0xFF) one byte at a time, so a mark split
// across reads decodes the same; TIOCGICOUNT's counters then say what a mark was.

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

 private:
  static constexpr std::uint8_t kMark = 0xFF;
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

// How far the counters moved since `baseline` (counters wrap as unsigned).
LineErrorCounts countsSince(const LineErrorCounts& now, const LineErrorCounts& baseline);

struct ParityRule {
  bool parityEnabled;  // the line is set for parity
  bool parityCheck;    // parity errors are reported
};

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
