#include "serial/line_receiver.h"

#include <array>

namespace sorvel {

void LineReceiver::start(std::uint8_t dataMask, ParityRule parity, std::optional<LineErrorCounts> baseline) {
  decoder_.reset();
  dataMask_ = dataMask;
  parity_ = parity;
  lastCounts_ = baseline;
  later_.reset();
  gone_ = false;
}

// The error is an event of its own: with no byte after it, nothing else
// would start the handler that reads it.
void LineReceiver::recordError(ErrorCode code) {
  ring_.recordError(code);
  noteSerialData_();
}

void LineReceiver::accept(std::span<const std::uint8_t> raw, const std::optional<LineErrorCounts>& counts,
                          std::size_t heldByKernel) {
  // The port never reads more than the ring's room; a longer chunk is taken
  // in two, the rest of it counting as bytes that had arrived.
  if (raw.size() > ReceiveRing::capacity) {
    accept(raw.first(ReceiveRing::capacity), counts, heldByKernel + raw.size() - ReceiveRing::capacity);
    accept(raw.subspan(ReceiveRing::capacity), counts, heldByKernel);
    return;
  }
  std::optional<LineErrorCounts> delta;
  if (counts && lastCounts_) {
    delta = countsSince(*counts, *lastCounts_);
    lastCounts_ = counts;
  }
  // Decoded first, so that the chunk's error is known before its bytes are
  // stored; each byte keeps how many raw bytes it took to arrive.
  struct Decoded {
    ReceivedByte byte;
    std::size_t rawEnd;
  };
  std::array<Decoded, ReceiveRing::capacity> decoded;
  std::size_t count = 0;
  std::size_t firstMark = raw.size();
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (auto byte = decoder_.feed(raw[i])) {
      if (byte->lineError && firstMark == raw.size()) firstMark = count;
      decoded[count++] = Decoded{*byte, i + 1};
    }
  }
  const bool sawMark = firstMark != raw.size();
  const ErrorCode code = lineErrorFor(sawMark, delta, parity_);

  for (std::size_t i = 0; i < count; ++i) {
    // An earlier chunk's counted error falls before the first byte that
    // arrived after the kernel's bytes of then.
    if (later_ && decoded[i].rawEnd > later_->rawBytesBefore) {
      recordError(later_->code);
      later_.reset();
    }
    // A marked byte's position is exact: its error comes right before it.  A
    // byte with a line error is stored like any other.
    if (code != err::None && sawMark && i == firstMark) recordError(code);
    if (ring_.store(static_cast<std::uint8_t>(decoded[i].byte.value & dataMask_))) noteSerialData_();
  }
  if (later_) {
    if (later_->rawBytesBefore <= raw.size()) {
      recordError(later_->code);
      later_.reset();
    } else {
      later_->rawBytesBefore -= raw.size();
    }
  }
  // Known only from the counters: after every byte that had arrived.
  if (code != err::None && !sawMark) {
    if (heldByKernel == 0) {
      recordError(code);
    } else if (!later_) {
      later_ = LaterError{code, heldByKernel};
    } else {
      later_->code = code;  // the later of two errors is reported
    }
  }
}

void LineReceiver::hangUp() {
  if (gone_) return;
  gone_ = true;
  // Nothing more comes: an error still waiting for the kernel's bytes is due now.
  if (later_) ring_.recordError(later_->code);
  later_.reset();
  recordError(err::DeviceIoError);
}

}  // namespace sorvel
