#pragma once
// The 256-byte receive buffer of one port and the line error recorded with it.
// The receive path stores, the reader takes; a recorded error outlives the bytes
// and is raised before any of them, until the next open clears everything.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "events/errors.h"

namespace sorvel {

class ReceiveRing {
 public:
  static constexpr std::size_t capacity = 256;

  std::uint16_t ringCount() const { return count_; }
  std::uint16_t readIndex() const { return readIndex_; }
  std::size_t room() const { return capacity - count_; }
  bool empty() const { return count_ == 0; }
  ErrorCode pendingError() const { return pendingError_; }

  // Stores one byte; a full ring loses it and records 69.
  bool store(std::uint8_t byte) {
    if (count_ == capacity) {
      pendingError_ = err::CommBufferOverflow;
      return false;
    }
    bytes_[(readIndex_ + count_) % capacity] = byte;
    ++count_;
    return true;
  }

  // The later of two errors is the one reported.
  void recordError(ErrorCode code) { pendingError_ = code; }

  // The oldest byte, or nullopt when none waits.  A recorded error is raised
  // first, even while bytes wait, and stays recorded.
  std::optional<std::uint8_t> take() {
    if (pendingError_ != err::None) raiseError(pendingError_, kTakeLocation);
    if (count_ == 0) return std::nullopt;
    std::uint8_t byte = bytes_[readIndex_];
    readIndex_ = static_cast<std::uint16_t>((readIndex_ + 1) % capacity);
    --count_;
    return byte;
  }

  void clear() {
    count_ = 0;
    readIndex_ = 0;
    pendingError_ = err::None;
  }

 private:
  static constexpr ErrorLocation kTakeLocation = 310;

  std::array<std::uint8_t, capacity> bytes_{};
  std::uint16_t count_ = 0;
  std::uint16_t readIndex_ = 0;
  ErrorCode pendingError_ = err::None;
};

}  // namespace sorvel
