#pragma once
// The thin Linux layer under a serial port: open with O_NOCTTY|O_NONBLOCK and
// flock, termios from the settings, input flush, DTR/RTS, modem status, error
// counters.  errno becomes the program's codes here, so the port above has none.

#include <sys/types.h>
#include <termios.h>

#include <cstdint>
#include <optional>
#include <string>

#include "events/errors.h"
#include "platform/fd.h"
#include "serial/line_marks.h"
#include "serial/settings.h"

namespace sorvel {

// The whole termios a port is programmed with: raw, no flow control, errors
// marked (INPCK, PARMRK), framing and speed from the settings.
termios lineTermios(const SerialSettings& settings);

// True when the termios read back after programming holds the speed that was
// programmed.  A driver that cannot make a speed keeps another one without
// failing the call; capturing at that speed would store noise as data.
bool speedKept(const termios& programmed, const termios& readBack);

// Codes for errno at the open of a line and at a write to it.
ErrorCode lineOpenErrorCode(int errnoValue);
ErrorCode lineWriteErrorCode(int errnoValue);

class TermiosPort {
 public:
  // Opens the device, checks that it is a terminal and takes its lock:
  // raises 68 (missing, not a terminal, EIO), 55 (locked or busy), 75, 51.
  static TermiosPort open(const std::string& path);

  TermiosPort(TermiosPort&&) = default;
  TermiosPort& operator=(TermiosPort&&) = default;

  int fd() const { return fd_.get(); }
  // The settings the line had when this open found it.
  const termios& found() const { return found_; }
  // The device the open descriptor reaches (st_rdev), whatever name led to
  // it: a symbolic link may point elsewhere by the next open.
  dev_t device() const { return device_; }

  // Programs the line and reads it back: raises as the open does, and 64
  // (the settings are wrong for this device) when the driver did not take
  // the speed.  Other settings a device does not keep (a pty keeps no CSIZE
  // or PARENB) are no error.
  void apply(const termios& settings);
  void flushInput() noexcept;
  // DTR and RTS as the modemControl bits say; lines a device lacks are ignored.
  void driveModemLines(std::uint8_t modemControl) noexcept;
  // CTS, DSR and DCD as modem_status bits; none on a device without them.
  std::uint8_t modemStatus() const noexcept;
  std::optional<LineErrorCounts> errorCounts() const noexcept;
  // Bytes received that the kernel holds unread (FIONREAD); 0 when unknown.
  std::size_t heldByKernel() const noexcept;

  // DTR and RTS dropped, the line left raw with no echo, lock released, fd
  // closed.  Never fails.
  void closeQuietly() noexcept;
  // The last close of the run: `found` (when given) put back on this
  // descriptor, lock released, fd closed.  Never fails.
  void closeRestoring(const termios* found) noexcept;

 private:
  TermiosPort(UniqueFd fd, const termios& found, dev_t device)
      : fd_(std::move(fd)), found_(found), device_(device) {}

  UniqueFd fd_;
  termios found_;
  dev_t device_ = 0;
};

}  // namespace sorvel
