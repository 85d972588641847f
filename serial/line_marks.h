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

// The line error counters of TIOCGICOUNT that matter to the reader.
struct LineErrorCounts {
  std::uint32_t frame = 0;
  std::uint32_t parity = 0;
  std::uint32_t brk = 0;
  std::uint32_t overrun = 0;
  std::uint32_t bufOverrun = 0;
  bool operator==(const LineErrorCounts&) const = default;
};

// How far the counters moved since `baseline` (counters wrap as unsigned).
LineErrorCounts countsSince(const LineErrorCounts& now, const LineErrorCounts& baseline);

struct ParityRule {
  bool parityEnabled;  // the line is set for parity
  bool parityCheck;    // parity errors are reported
};

// The error that one chunk of received bytes records: 57, 69 or none.
// `sawMark` is whether a marked byte was in the chunk; `delta` the counter
// changes over it, nullopt when the driver keeps no counters.
ErrorCode lineErrorFor(bool sawMark, const std::optional<LineErrorCounts>& delta, ParityRule rule);

}  // namespace sorvel
