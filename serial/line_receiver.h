#pragma once
// The receive path for one chunk read from the line: un-mark, mask, store in
// the ring, record line errors, note the serial-data event per stored byte, and
// deliver a hung-up line's held bytes before its 57.  No I/O: SerialPort reads.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "serial/line_marks.h"
#include "serial/receive_ring.h"

namespace sorvel {

class LineReceiver {
 public:
  LineReceiver(ReceiveRing& ring, std::function<bool()> noteSerialData)
      : ring_(ring), noteSerialData_(std::move(noteSerialData)) {
    if (!noteSerialData_) noteSerialData_ = [] { return false; };
  }

  // At each open.  `baseline` is the counters read then, nullopt when the
  // driver keeps none.
  void start(std::uint8_t dataMask, ParityRule parity, std::optional<LineErrorCounts> baseline);

  bool keepsCounts() const { return lastCounts_.has_value(); }

  // One chunk as read from the line, never more bytes than the ring has room
  // for; `counts` are the counters read right after it.
  void accept(std::span<const std::uint8_t> raw, const std::optional<LineErrorCounts>& counts);

  // The line hung up (read gave 0 or EIO).
  void hangUp();
  // After the reader took a byte: the last held byte of a hung-up line
  // brings its 57.
  void byteTaken();

  bool lineGone() const { return gone_; }

 private:
  void reportHangUpWhenDrained();

  ReceiveRing& ring_;
  std::function<bool()> noteSerialData_;
  LineMarkDecoder decoder_;
  std::uint8_t dataMask_ = 0xFF;
  ParityRule parity_{false, false};
  std::optional<LineErrorCounts> lastCounts_;
  bool gone_ = false;
  bool hangUpReported_ = false;
};

}  // namespace sorvel
