#pragma once
// The receive path for one chunk read from the line: un-mark, mask, store in
// the ring, note the serial-data event per stored byte, and record each line
// error at its place in the stream, so every byte before it is delivered
// first: a marked byte's error right before it, an error known only from the
// counters after every byte that had arrived when it was seen, a hang-up after
// all held bytes.  No I/O: SerialPort reads.

#include <cstddef>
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

  // The counters read after a chunk moved since the last: the port then also
  // asks the kernel how many bytes it still holds.
  bool countersMoved(const std::optional<LineErrorCounts>& counts) const {
    return counts && lastCounts_ && *counts != *lastCounts_;
  }

  // One chunk as read from the line, never more bytes than the ring has room
  // for; `counts` are the counters read right after it, `heldByKernel` the
  // bytes the kernel still held then (FIONREAD).
  void accept(std::span<const std::uint8_t> raw, const std::optional<LineErrorCounts>& counts,
              std::size_t heldByKernel = 0);

  // The line hung up (read gave 0 or EIO): 57 after the bytes held.
  void hangUp();

  bool lineGone() const { return gone_; }

 private:
  struct LaterError {
    ErrorCode code;
    std::size_t rawBytesBefore;  // raw bytes still to be read before its place
  };
  void recordError(ErrorCode code);

  ReceiveRing& ring_;
  std::function<bool()> noteSerialData_;
  LineMarkDecoder decoder_;
  std::uint8_t dataMask_ = 0xFF;
  ParityRule parity_{false, false};
  std::optional<LineErrorCounts> lastCounts_;
  std::optional<LaterError> later_;
  bool gone_ = false;
};

}  // namespace sorvel
