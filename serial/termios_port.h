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

// The same for a speed set by number: the driver may report the speed it
// achieved, which is kept when it is within 1/kSpeedTolerance (2 %) of the
// one asked for.  That is the kernel's own margin for calling a speed by
// its standard name; a UART sampling mid-bit bears about 5 % between both
// ends over a 10-bit frame, so 2 % here leaves the board's clock the rest.
// A wider miss garbles the data.
inline constexpr std::uint64_t kSpeedTolerance = 50;
bool speedKept(std::uint32_t programmed, std::uint32_t readBack);

// The modem-control calls (TIOCMBIS, TIOCMBIC) a port makes on its line,
// apart so that a test can see which lines it raises and drops: a pty has
// none to read back.
class ModemLineCalls {
 public:
  virtual ~ModemLineCalls() = default;
  virtual void raise(int fd, int tiocmLines) noexcept;
  virtual void drop(int fd, int tiocmLines) noexcept;
  static ModemLineCalls& system();
};

// How a port treats its line's modem lines.  keepModemLines (--no-reset):
// DTR and RTS are never dropped, and HUPCL is cleared from the open on, so
// that no close (between passes, at the end, after a failure) drops them and
// no later open pulses them: a board reset by DTR or RTS keeps running.
struct LineHandling {
  bool keepModemLines = false;
  ModemLineCalls* modemCalls = nullptr;  // the system's when null
};

// Why a line last failed, as far as a wait for its device's return cares:
// whether the device went away or is not there yet, or is there and failed
// for another reason.
enum class LineFailure {
  None,
  HungUp,         // the open line hung up (an adapter pulled, a pty closed)
  NameMissing,    // the open found no such path (ENOENT, ENOTDIR)
  NoDevice,       // the name is there with no device behind it (ENXIO, ENODEV)
  AccessRefused,  // the open was refused (EACCES): udev may not have set the mode yet
  Other,
};

LineFailure lineOpenFailure(int errnoValue);

// Codes for errno at the open of a line and at a write to it.
ErrorCode lineOpenErrorCode(int errnoValue);
ErrorCode lineWriteErrorCode(int errnoValue);

class TermiosPort {
 public:
  // Opens the device, checks that it is a terminal, makes it raw and
  // silent at once and takes its lock: raises 68 (missing, not a terminal,
  // EIO), 55 (locked or busy), 75, 51.  A failed open(2) also tells `failure`
  // what kind it was.
  static TermiosPort open(const std::string& path, LineFailure* failure = nullptr,
                          const LineHandling& handling = {});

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
  // The same, and a speed without a B constant set by number (termios2) and
  // read back, 64 when the driver did not take it.
  void apply(const termios& settings, std::uint32_t bitsPerSecond);
  void flushInput() noexcept;
  // DTR and RTS as the modemControl bits say; lines a device lacks are ignored.
  void driveModemLines(std::uint8_t modemControl) noexcept;
  // CTS, DSR and DCD as modem_status bits; none on a device without them.
  std::uint8_t modemStatus() const noexcept;
  std::optional<LineErrorCounts> errorCounts() const noexcept;
  // Bytes received that the kernel holds unread (FIONREAD); 0 when unknown.
  std::size_t heldByKernel() const noexcept;

  // DTR and RTS dropped (unless the port keeps them), the line left raw with
  // no echo, lock released, fd closed.  Never fails.
  void closeQuietly() noexcept;
  // The last close of the run: `found` (when given) put back on this
  // descriptor, lock released, fd closed.  Never fails.
  void closeRestoring(const termios* found) noexcept;

 private:
  TermiosPort(UniqueFd fd, const termios& found, dev_t device, bool keepModemLines, ModemLineCalls& calls)
      : fd_(std::move(fd)),
        found_(found),
        device_(device),
        keepModemLines_(keepModemLines),
        modemCalls_(&calls) {}

  UniqueFd fd_;
  termios found_;
  dev_t device_ = 0;
  bool keepModemLines_ = false;
  ModemLineCalls* modemCalls_;
};

}  // namespace sorvel
