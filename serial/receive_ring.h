#pragma once
// The 256-byte receive buffer of one port and the line error recorded with it.
// The receive path stores, the reader takes.  An error has its place in the
// stream: the bytes stored before it are delivered first, then every read
// raises it, until the next open clears everything.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "events/error_locations.h"
#include "events/errors.h"

namespace sorvel {

class ReceiveRing {
 public:
  static constexpr std::size_t capacity = 256;

  std::uint16_t ringCount() const { return count_; }
  std::uint16_t readIndex() const { return readIndex_; }
  std::size_t room() const { return capacity - count_; }
  bool empty() const { return count_ == 0; }
  // Bytes stored and taken since the last clear: the number of a byte in the
  // stream, so that the port can tell which byte began which read.
  std::uint64_t stored() const { return stored_; }
  std::uint64_t taken() const { return taken_; }
  ErrorCode pendingError() const { return pendingError_; }

  // Stores one byte; a full ring loses it and records 69 in its place.
  bool store(std::uint8_t byte) {
    if (count_ == capacity) {
      recordError(err::CommBufferOverflow);
      return false;
    }
    bytes_[(readIndex_ + count_) % capacity] = byte;
    ++count_;
    ++stored_;
    return true;
  }

  // Stores `n` bytes, each masked with `mask`, as store does one at a time:
  // what the ring has no room for is lost and records 69 after the rest.
  // In at most two pieces, up to the ring's end and then from its start.
  std::size_t storeRun(const std::uint8_t* bytes, std::size_t n, std::uint8_t mask) {
    const std::size_t fits = std::min(n, room());
    const std::size_t at = (readIndex_ + count_) % capacity;
    const std::size_t first = std::min(fits, capacity - at);
    copyMasked(bytes_.data() + at, bytes, first, mask);
    copyMasked(bytes_.data(), bytes + first, fits - first, mask);
    count_ = static_cast<std::uint16_t>(count_ + fits);
    stored_ += fits;
    if (fits < n) recordError(err::CommBufferOverflow);
    return fits;
  }

  // Records `code` after every byte stored so far.  A second error before
  // the first is raised keeps the first one's place (the stream is good only
  // up to there) and gives its code: the later of two errors is reported.
  void recordError(ErrorCode code) {
    if (pendingError_ == err::None) bytesBeforeError_ = count_;
    pendingError_ = code;
  }

  // Bytes still to be delivered before the recorded error; 0 when none is.
  std::uint16_t bytesBeforeError() const { return pendingError_ == err::None ? 0 : bytesBeforeError_; }
  // The next read raises the recorded error.
  bool errorDue() const { return pendingError_ != err::None && bytesBeforeError_ == 0; }

  // The oldest byte, or nullopt when none waits.  Once the bytes before a
  // recorded error are taken, every read raises it.
  std::optional<std::uint8_t> take() {
    if (errorDue()) raiseError(pendingError_, loc::ReceiveTake);
    return takeHeld();
  }

  // The oldest bytes, at most `most` and none past a recorded error, into
  // `out`; raises the error once it is due, as take does.  0 when none waits.
  std::size_t takeRun(std::uint8_t* out, std::size_t most) {
    if (errorDue()) raiseError(pendingError_, loc::ReceiveTake);
    std::size_t n = std::min<std::size_t>(count_, most);
    if (pendingError_ != err::None) n = std::min<std::size_t>(n, bytesBeforeError_);
    // In at most two pieces: up to the ring's end, then from its start.
    const std::size_t first = std::min(n, capacity - readIndex_);
    std::memcpy(out, bytes_.data() + readIndex_, first);
    std::memcpy(out + first, bytes_.data(), n - first);
    readIndex_ = static_cast<std::uint16_t>((readIndex_ + n) % capacity);
    count_ = static_cast<std::uint16_t>(count_ - n);
    taken_ += n;
    bytesBeforeError_ = static_cast<std::uint16_t>(bytesBeforeError_ > n ? bytesBeforeError_ - n : 0);
    return n;
  }

  // The oldest byte whatever is recorded: for the end of the program, when
  // everything the ring holds goes to the capture file.
  std::optional<std::uint8_t> takeHeld() noexcept {
    if (count_ == 0) return std::nullopt;
    std::uint8_t byte = bytes_[readIndex_];
    readIndex_ = static_cast<std::uint16_t>((readIndex_ + 1) % capacity);
    --count_;
    ++taken_;
    if (bytesBeforeError_ > 0) --bytesBeforeError_;
    return byte;
  }

  void clear() {
    count_ = 0;
    readIndex_ = 0;
    pendingError_ = err::None;
    bytesBeforeError_ = 0;
    stored_ = 0;
    taken_ = 0;
  }

 private:
  static void copyMasked(std::uint8_t* to, const std::uint8_t* from, std::size_t n, std::uint8_t mask) {
    if (n == 0) return;
    if (mask == 0xFF) {
      std::memcpy(to, from, n);
      return;
    }
    for (std::size_t i = 0; i < n; ++i) to[i] = static_cast<std::uint8_t>(from[i] & mask);
  }

  std::array<std::uint8_t, capacity> bytes_{};
  std::uint16_t count_ = 0;
  std::uint16_t readIndex_ = 0;
  ErrorCode pendingError_ = err::None;
  std::uint16_t bytesBeforeError_ = 0;
  std::uint64_t stored_ = 0;
  std::uint64_t taken_ = 0;
};

}  // namespace sorvel
