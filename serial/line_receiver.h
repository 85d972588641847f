#pragma once
// The receive path for one chunk read from the line: un-mark, mask, store in
// the ring, note the serial-data event once for the bytes stored, and record each line
// error at its place in the stream, so every byte before it is delivered
// first: a marked byte's error right before it (the counters only say what the
// mark was), an error that has no mark (overrun, the kernel's overflow) after
// every byte that had arrived when it was counted, a hang-up after all held
// bytes.  No I/O: SerialPort reads.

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

  // The counters read after a chunk show an error that has no mark: the port
  // then also asks the kernel how many bytes it still holds (FIONREAD), for
  // drivers whose `rx` count cannot tell.
  bool countersMoved(const std::optional<LineErrorCounts>& counts) const {
    return counts && lastCounts_ && unmarkedLineError(countsSince(*counts, *lastCounts_)) != err::None;
  }

  // One chunk as read from the line, never more bytes than the ring has room
  // for; `counts` are the counters read right after it, `heldByKernel` the raw
  // bytes the kernel still held then (FIONREAD; only n_tty's own buffer, so it
  // is used only when the counters cannot say).
  void accept(std::span<const std::uint8_t> raw, const std::optional<LineErrorCounts>& counts,
              std::size_t heldByKernel = 0);

  // The line hung up (read gave 0 or EIO): 57 after the bytes held.
  void hangUp();

  bool lineGone() const { return gone_; }

  // The line errors met since the open: what the driver's counters counted
  // (errors of bytes still in the kernel too), or where it keeps none, the
  // marks decoded.  Kept after the close, until the next open or forget.
  const LineErrorTally& errorTally() const { return tally_; }
  void forgetErrors() { tally_ = LineErrorTally{}; }

 private:
  // An error without a mark, waiting for the bytes that arrived before it.
  struct LaterError {
    ErrorCode code;
    std::size_t before;  // still to be read before its place
    bool rawBytes;       // `before` counts raw bytes as read (FIONREAD), not characters
  };
  void recordError(ErrorCode code);
  // Each returns the characters it met and sets `stored` when one went into the ring.
  std::size_t storePlain(std::span<const std::uint8_t> raw, bool& stored);
  std::size_t storeBetweenMarks(std::span<const std::uint8_t> raw, bool& stored);
  std::size_t decodeAndStore(std::span<const std::uint8_t> raw, bool& stored);
  void storeDecoded(const ReceivedByte& byte, bool& stored);
  void recordDueError(std::size_t rawRead, std::size_t charactersRead);
  void placeUnmarkedError(ErrorCode code, const LineErrorCounts& counts, std::size_t heldByKernel);
  std::optional<std::size_t> charactersHeldByKernel(const LineErrorCounts& counts) const;

  ReceiveRing& ring_;
  std::function<bool()> noteSerialData_;
  LineMarkDecoder decoder_;
  std::uint8_t dataMask_ = 0xFF;
  ParityRule parity_{false, false};
  std::optional<LineErrorCounts> baseline_;
  std::optional<LineErrorCounts> lastCounts_;
  UnmatchedMarkCounts unmatched_;
  // Characters decoded since the open (\377 \377, a marked byte, a break are
  // one each), as the driver's `rx` counts them; wraps with it.
  std::uint32_t decoded_ = 0;
  std::optional<LaterError> later_;
  bool gone_ = false;
  LineErrorTally tally_;
};

}  // namespace sorvel
