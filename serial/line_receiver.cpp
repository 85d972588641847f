#include "serial/line_receiver.h"

namespace sorvel {

void LineReceiver::start(std::uint8_t dataMask, ParityRule parity, std::optional<LineErrorCounts> baseline) {
  decoder_.reset();
  dataMask_ = dataMask;
  parity_ = parity;
  lastCounts_ = baseline;
  gone_ = false;
  hangUpReported_ = false;
}

void LineReceiver::accept(std::span<const std::uint8_t> raw, const std::optional<LineErrorCounts>& counts) {
  std::optional<LineErrorCounts> delta;
  if (counts && lastCounts_) {
    delta = countsSince(*counts, *lastCounts_);
    lastCounts_ = counts;
  }
  bool sawMark = false;
  decoder_.feed(raw, [&](ReceivedByte byte) {
    sawMark = sawMark || byte.lineError;
    // A byte with a line error is stored like any other; the error is what
    // the reader sees first.
    if (ring_.store(static_cast<std::uint8_t>(byte.value & dataMask_))) noteSerialData_();
  });
  if (ErrorCode code = lineErrorFor(sawMark, delta, parity_); code != err::None) ring_.recordError(code);
}

void LineReceiver::hangUp() {
  gone_ = true;
  reportHangUpWhenDrained();
}

void LineReceiver::byteTaken() {
  if (gone_) reportHangUpWhenDrained();
}

void LineReceiver::reportHangUpWhenDrained() {
  if (hangUpReported_ || !ring_.empty()) return;
  hangUpReported_ = true;
  ring_.recordError(err::DeviceIoError);
  noteSerialData_();
}

}  // namespace sorvel
