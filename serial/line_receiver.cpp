#include "serial/line_receiver.h"

#include <array>
#include <cstring>

namespace sorvel {

void LineReceiver::start(std::uint8_t dataMask, ParityRule parity, std::optional<LineErrorCounts> baseline) {
  decoder_.reset();
  dataMask_ = dataMask;
  parity_ = parity;
  baseline_ = baseline;
  lastCounts_ = baseline;
  unmatched_.clear();
  decoded_ = 0;
  later_.reset();
  gone_ = false;
  tally_ = LineErrorTally{};
}

// The error is an event of its own: with no byte after it, nothing else
// would start the handler that reads it.
void LineReceiver::recordError(ErrorCode code) {
  ring_.recordError(code);
  noteSerialData_();
}

// A waiting error falls before the first byte that completes after its place.
void LineReceiver::recordDueError(std::size_t rawRead, std::size_t charactersRead) {
  if (later_ && (later_->rawBytes ? rawRead : charactersRead) > later_->before) {
    recordError(later_->code);
    later_.reset();
  }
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
  ErrorCode unmarked = err::None;
  if (counts && lastCounts_) {
    const LineErrorCounts delta = countsSince(*counts, *lastCounts_);
    lastCounts_ = counts;
    unmatched_.add(delta);
    tally_ += tallyOf(delta);
    unmarked = unmarkedLineError(delta);
  }
  // With no error waiting for its place, the bytes between marks are
  // received bytes as they are: only the marks go through the decoder.
  bool stored = false;
  const std::size_t count = later_ ? decodeAndStore(raw, stored) : storeBetweenMarks(raw, stored);
  // One note for the stored bytes, not one each: the handler takes them all
  // at its next start.  An error recorded among them notes on its own.
  if (stored) noteSerialData_();
  decoded_ += static_cast<std::uint32_t>(count);
  if (later_) {
    const std::size_t read = later_->rawBytes ? raw.size() : count;
    if (later_->before <= read) {
      recordError(later_->code);
      later_.reset();
    } else {
      later_->before -= read;
    }
  }
  if (unmarked != err::None) placeUnmarkedError(unmarked, *counts, heldByKernel);
}

std::size_t LineReceiver::storePlain(std::span<const std::uint8_t> raw, bool& stored) {
  if (raw.empty()) return 0;
  stored = ring_.storeRun(raw.data(), raw.size(), dataMask_) > 0 || stored;
  return raw.size();
}

// Every raw byte up to the next 0xFF is a received byte as it is, stored in
// one piece; each mark (split across chunks too: the decoder keeps its
// state) goes through the decoder, and the bytes after it are plain again.
std::size_t LineReceiver::storeBetweenMarks(std::span<const std::uint8_t> raw, bool& stored) {
  std::size_t count = 0;
  while (!raw.empty()) {
    std::size_t plain = 0;
    if (!decoder_.midMark()) {
      const void* mark = std::memchr(raw.data(), LineMarkDecoder::kMark, raw.size());
      plain = mark == nullptr ? raw.size()
                              : static_cast<std::size_t>(static_cast<const std::uint8_t*>(mark) - raw.data());
    }
    count += storePlain(raw.first(plain), stored);
    raw = raw.subspan(plain);
    std::size_t markLength = 0;
    while (markLength < raw.size() && (markLength == 0 || decoder_.midMark())) {
      if (auto byte = decoder_.feed(raw[markLength++])) {
        storeDecoded(*byte, stored);
        ++count;
      }
    }
    raw = raw.subspan(markLength);
  }
  return count;
}

// A marked byte's position is exact: its error comes right before it.  A
// byte with a line error is stored like any other.
void LineReceiver::storeDecoded(const ReceivedByte& byte, bool& stored) {
  if (byte.lineError) {
    if (!lastCounts_) tally_.add(kindOfUncountedMark(byte.value, parity_));
    const ErrorCode code = unmatched_.takeFor(byte.value, parity_);
    if (code != err::None) recordError(code);
  }
  stored = ring_.store(static_cast<std::uint8_t>(byte.value & dataMask_)) || stored;
}

// The characters decoded from `raw`, stored with each marked byte's error
// right before it and a waiting error at its place.
std::size_t LineReceiver::decodeAndStore(std::span<const std::uint8_t> raw, bool& stored) {
  if (raw.empty()) return 0;
  // Decoded first, so that the chunk's error is known before its bytes are
  // stored; each byte keeps how many raw bytes it took to arrive.
  struct Decoded {
    ReceivedByte byte;
    std::size_t rawEnd;
  };
  std::array<Decoded, ReceiveRing::capacity> decoded;
  std::size_t count = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (auto byte = decoder_.feed(raw[i])) decoded[count++] = Decoded{*byte, i + 1};
  }

  for (std::size_t i = 0; i < count; ++i) {
    recordDueError(decoded[i].rawEnd, i + 1);
    storeDecoded(decoded[i].byte, stored);
  }
  return count;
}

// The characters the kernel still holds: all the driver took from the UART
// since the open, less those it dropped and those decoded here.  Nothing when
// the driver counts no `rx` (the count comes out below what was read).
std::optional<std::size_t> LineReceiver::charactersHeldByKernel(const LineErrorCounts& counts) const {
  const LineErrorCounts sinceOpen = countsSince(counts, *baseline_);
  const auto held = static_cast<std::int32_t>(sinceOpen.rx - sinceOpen.bufOverrun - decoded_);
  if (sinceOpen.rx == 0 || held < 0) return std::nullopt;
  return static_cast<std::size_t>(held);
}

// After every byte that had arrived when the error was counted: those of the
// chunk that showed it and those the kernel still held.
void LineReceiver::placeUnmarkedError(ErrorCode code, const LineErrorCounts& counts,
                                      std::size_t heldByKernel) {
  const std::optional<std::size_t> characters = charactersHeldByKernel(counts);
  const std::size_t before = characters.value_or(heldByKernel);
  if (later_) {
    later_->code = code;  // the later of two errors is reported, at the first one's place
  } else if (before == 0) {
    recordError(code);
  } else {
    later_ = LaterError{code, before, !characters.has_value()};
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
