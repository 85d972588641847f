#pragma once
// What the channel table needs of a serial port.  The serial subsystem's
// SerialPort implements it; the table owns no port, it only opens, reads,
// writes and closes the two that exist for the whole run.  It lives down here
// so that neither of the two depends on the other.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/clock.h"

namespace sorvel {

// When one read(2) took bytes off the line: the monotonic time for the gaps
// between reads, the UTC time for the record users read.
struct ReadTime {
  TimePoint monotonic;
  std::chrono::system_clock::time_point utc;
};

class SerialLine {
 public:
  virtual ~SerialLine() = default;
  virtual bool isOpen() const = 0;
  // Opens and programs the line from the settings text (the name after
  // "COMn:", upper case).  Raises 55, 68, 64, 24... and leaves nothing open.
  virtual void open(std::string_view settingsText) = 0;
  // Quiet close; never fails.
  virtual void close() noexcept = 0;
  // End test: true when no received byte waits (polls the line first).
  virtual bool atEnd() = 0;
  // The oldest received byte; waits for one; raises a recorded line error.
  virtual std::uint8_t readByte() = 0;
  // The oldest received bytes into `out` (not empty), at least one, all of
  // one read from the line and none past a recorded error: what readByte
  // would give one after another, taken at once.  Waits and raises as it does.
  virtual std::size_t readBytes(std::span<std::uint8_t> out) {
    out[0] = readByte();
    return 1;
  }
  // One byte onto the line, after the modem-line wait of the open (24).
  virtual void writeByte(std::uint8_t byte) = 0;
  virtual bool lineFeedFlag() const = 0;
  // For the end of the program: the oldest byte received and not read yet,
  // whatever error is recorded after it; nullopt when none is held.
  virtual std::optional<std::uint8_t> takeHeldByte() noexcept { return std::nullopt; }
  // For the end of the program: the line's settings as the run found them go
  // back on the held descriptor, then it closes.  A line already closed
  // stays as its quiet close left it.
  virtual void closeAtEnd() noexcept { close(); }
  // When the byte readByte last returned (the first of those readBytes last
  // returned) was the first byte of a read from the line: when that read
  // took it; otherwise nullopt.
  virtual std::optional<ReadTime> readStartOfLastByte() const { return std::nullopt; }
};

}  // namespace sorvel
