#include "serial/termios_port.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "events/error_locations.h"
#include "platform/line_speed.h"

namespace sorvel {

namespace {

struct ErrnoCode {
  int errnoValue;
  ErrorCode code;
};

// A device that is not there (a symbolic link that loops leads to none), not
// a terminal, or a serial port with nothing behind it (EIO) is unavailable; a
// line another program holds is in use.
constexpr ErrnoCode lineOpenErrors[] = {
    {ENOENT, err::DeviceUnavailable}, {ENOTDIR, err::DeviceUnavailable}, {ENXIO, err::DeviceUnavailable},
    {ENODEV, err::DeviceUnavailable}, {EIO, err::DeviceUnavailable},     {ENOTTY, err::DeviceUnavailable},
    {EISDIR, err::DeviceUnavailable}, {ELOOP, err::DeviceUnavailable},   {EACCES, err::AccessDenied},
    {EPERM, err::AccessDenied},       {EBUSY, err::FileAlreadyOpen},     {EWOULDBLOCK, err::FileAlreadyOpen},
};

struct ErrnoFailure {
  int errnoValue;
  LineFailure failure;
};

constexpr ErrnoFailure lineOpenFailures[] = {
    {ENOENT, LineFailure::NameMissing}, {ENOTDIR, LineFailure::NameMissing},
    {ELOOP, LineFailure::NameMissing},  {ENXIO, LineFailure::NoDevice},
    {ENODEV, LineFailure::NoDevice},    {EACCES, LineFailure::AccessRefused},
};

// A write that finds the line hung up fails as a device I/O error.
constexpr ErrnoCode lineWriteErrors[] = {{EIO, err::DeviceIoError}};

template <std::size_t N>
ErrorCode codeFor(const ErrnoCode (&table)[N], int errnoValue) {
  auto it = std::find_if(std::begin(table), std::end(table),
                         [&](const ErrnoCode& e) { return e.errnoValue == errnoValue; });
  return it == std::end(table) ? err::InternalError : it->code;
}

// c_cflag character size for lineControl bits 0-1.
constexpr tcflag_t characterSizes[] = {CS5, CS6, CS7, CS8};

// c_cflag parity for lineControl bits 3-5 (index = bits >> 3).  Without the
// enable bit there is no parity; stick parity is CMSPAR, its level PARODD.
constexpr tcflag_t parityFlags[] = {
    0,                         // none
    PARENB | PARODD,           // odd
    0,                         //
    PARENB,                    // even
    0,                         //
    PARENB | CMSPAR | PARODD,  // mark
    0,                         //
    PARENB | CMSPAR,           // space
};

struct ModemLine {
  int tiocm;
  std::uint8_t status;
};

constexpr ModemLine modemLines[] = {
    {TIOCM_CTS, modem_status::Cts}, {TIOCM_DSR, modem_status::Dsr}, {TIOCM_CAR, modem_status::Dcd}};

template <typename Call>
int retryingEintr(Call call) {
  for (;;) {
    int rc = call();
    if (rc == 0 || errno != EINTR) return rc;
  }
}

// Raw and silent, whatever else the line is set to: nothing it sends is
// echoed back onto it while no one reads it.
void makeQuiet(termios& t) {
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
}

// Where the speed has no B constant, the termios holds this one until the
// exact speed is set by number just after it.
constexpr speed_t kStandInSpeed = B38400;

// HUPCL off: the last close leaves DTR and RTS as they are.
void keepModemLinesAtClose(termios& t) { t.c_cflag &= ~static_cast<tcflag_t>(HUPCL); }

}  // namespace

ModemLineCalls& ModemLineCalls::system() {
  static ModemLineCalls calls;
  return calls;
}

void ModemLineCalls::raise(int fd, int tiocmLines) noexcept { ::ioctl(fd, TIOCMBIS, &tiocmLines); }
void ModemLineCalls::drop(int fd, int tiocmLines) noexcept { ::ioctl(fd, TIOCMBIC, &tiocmLines); }

termios lineTermios(const SerialSettings& settings) {
  if (settings.bitsPerSecond == 0) raiseError(err::BadFileName, loc::LineSpeed);
  const SpeedEntry* speed = speedEntryFor(settings.bitsPerSecond);

  termios t{};
  // Errors marked in the data (PARMRK needs INPCK); breaks and parity errors
  // neither ignored nor turned into signals; all eight bits kept.
  t.c_iflag = INPCK | PARMRK;
  t.c_oflag = 0;
  t.c_cflag = CREAD | CLOCAL | HUPCL | characterSizes[settings.lineControl & line_control::WordLengthMask] |
              parityFlags[(settings.lineControl & line_control::ParityMask) >> 3];
  if (settings.lineControl & line_control::TwoStopBits) t.c_cflag |= CSTOPB;
  t.c_lflag = 0;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  const speed_t termiosSpeed = speed != nullptr ? speed->termiosSpeed : kStandInSpeed;
  ::cfsetispeed(&t, termiosSpeed);
  ::cfsetospeed(&t, termiosSpeed);
  return t;
}

bool speedKept(const termios& programmed, const termios& readBack) {
  return ::cfgetispeed(&readBack) == ::cfgetispeed(&programmed);
}

bool speedKept(std::uint32_t programmed, std::uint32_t readBack) {
  const std::uint64_t off = readBack > programmed ? readBack - programmed : programmed - readBack;
  return off * kSpeedTolerance <= programmed;
}

ErrorCode lineOpenErrorCode(int errnoValue) { return codeFor(lineOpenErrors, errnoValue); }

LineFailure lineOpenFailure(int errnoValue) {
  const auto* it = std::find_if(std::begin(lineOpenFailures), std::end(lineOpenFailures),
                                [&](const ErrnoFailure& e) { return e.errnoValue == errnoValue; });
  return it == std::end(lineOpenFailures) ? LineFailure::Other : it->failure;
}
ErrorCode lineWriteErrorCode(int errnoValue) { return codeFor(lineWriteErrors, errnoValue); }

namespace {

// A failed call on the line at its open: the code of the open table, with
// the errno carried for the journal.
[[noreturn]] void raiseLineError(int errnoValue, ErrorLocation location) {
  raiseError(lineOpenErrorCode(errnoValue), location, errnoValue);
}

}  // namespace

TermiosPort TermiosPort::open(const std::string& path, LineFailure* failure, const LineHandling& handling) {
  ModemLineCalls& calls = handling.modemCalls != nullptr ? *handling.modemCalls : ModemLineCalls::system();
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    const int openErrno = errno;
    if (failure != nullptr) *failure = lineOpenFailure(openErrno);
    raiseLineError(openErrno, loc::LineOpen);
  }
  termios found{};
  if (::tcgetattr(fd.get(), &found) != 0) raiseError(err::DeviceUnavailable, loc::LineNotTerminal, errno);
  // A fresh tty echoes by default: a byte arriving now would go straight
  // back out onto the line, before the program's own settings are on it.
  termios silent = found;
  makeQuiet(silent);
  // From here on no close of this descriptor drops the lines, whatever fails.
  if (handling.keepModemLines) keepModemLinesAtClose(silent);
  retryingEintr([&] { return ::tcsetattr(fd.get(), TCSANOW, &silent); });
  if (retryingEintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) {
    const int lockErrno = errno;
    // The line is another program's: it gets back the settings it had.
    retryingEintr([&] { return ::tcsetattr(fd.get(), TCSANOW, &found); });
    raiseLineError(lockErrno, loc::LineLock);
  }
  struct stat about {};
  if (::fstat(fd.get(), &about) != 0) raiseLineError(errno, loc::LineNotTerminal);
  return TermiosPort(std::move(fd), found, about.st_rdev, handling.keepModemLines, calls);
}

void TermiosPort::apply(const termios& settings) {
  termios programmed = settings;
  if (keepModemLines_) keepModemLinesAtClose(programmed);
  if (retryingEintr([&] { return ::tcsetattr(fd_.get(), TCSANOW, &programmed); }) != 0) {
    raiseLineError(errno, loc::LineProgram);
  }
  termios held{};
  if (::tcgetattr(fd_.get(), &held) != 0) raiseLineError(errno, loc::LineReadBack);
  if (!speedKept(programmed, held)) raiseError(err::BadFileName, loc::LineSpeedNotKept);
}

void TermiosPort::apply(const termios& settings, std::uint32_t bitsPerSecond) {
  apply(settings);
  if (!isSpeedOfItsOwn(bitsPerSecond)) return;
  if (setLineSpeed(fd_.get(), bitsPerSecond) != 0) raiseLineError(errno, loc::LineProgram);
  const std::optional<std::uint32_t> held = lineSpeed(fd_.get());
  if (!held) raiseLineError(errno, loc::LineReadBack);
  if (!speedKept(bitsPerSecond, *held)) raiseError(err::BadFileName, loc::LineSpeedNotKept);
}

void TermiosPort::flushInput() noexcept { ::tcflush(fd_.get(), TCIFLUSH); }

void TermiosPort::driveModemLines(std::uint8_t modemControl) noexcept {
  int raise = 0;
  int drop = 0;
  (modemControl & modem_control::Dtr ? raise : drop) |= TIOCM_DTR;
  (modemControl & modem_control::Rts ? raise : drop) |= TIOCM_RTS;
  // A pty has no modem lines: these fail there, and that is no error.  A
  // port that keeps its lines never drops one, not even for RS.
  if (raise != 0) modemCalls_->raise(fd_.get(), raise);
  if (drop != 0 && !keepModemLines_) modemCalls_->drop(fd_.get(), drop);
}

std::uint8_t TermiosPort::modemStatus() const noexcept {
  int lines = 0;
  if (::ioctl(fd_.get(), TIOCMGET, &lines) != 0) return 0;
  std::uint8_t status = 0;
  for (const ModemLine& line : modemLines) {
    if (lines & line.tiocm) status |= line.status;
  }
  return status;
}

std::optional<LineErrorCounts> TermiosPort::errorCounts() const noexcept {
  serial_icounter_struct counts{};
  if (::ioctl(fd_.get(), TIOCGICOUNT, &counts) != 0) return std::nullopt;
  return LineErrorCounts{
      static_cast<std::uint32_t>(counts.frame),       static_cast<std::uint32_t>(counts.parity),
      static_cast<std::uint32_t>(counts.brk),         static_cast<std::uint32_t>(counts.overrun),
      static_cast<std::uint32_t>(counts.buf_overrun), static_cast<std::uint32_t>(counts.rx),
  };
}

std::size_t TermiosPort::heldByKernel() const noexcept {
  int held = 0;
  if (::ioctl(fd_.get(), FIONREAD, &held) != 0 || held < 0) return 0;
  return static_cast<std::size_t>(held);
}

void TermiosPort::closeQuietly() noexcept {
  if (!fd_) return;
  if (!keepModemLines_) driveModemLines(0);
  termios current{};
  if (::tcgetattr(fd_.get(), &current) == 0) {
    makeQuiet(current);
    if (keepModemLines_) keepModemLinesAtClose(current);
    ::tcsetattr(fd_.get(), TCSANOW, &current);
  }
  ::flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

void TermiosPort::closeRestoring(const termios* found) noexcept {
  if (!fd_) return;
  // TCSANOW: nothing is written to the line, so nothing needs to drain.  A
  // port that keeps its lines leaves HUPCL off even where it was found on, or
  // this very close would drop them.
  if (found != nullptr) {
    termios restored = *found;
    if (keepModemLines_) keepModemLinesAtClose(restored);
    retryingEintr([&] { return ::tcsetattr(fd_.get(), TCSANOW, &restored); });
  }
  ::flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

}  // namespace sorvel
