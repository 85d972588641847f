#include "serial/serial_port.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include "events/error_locations.h"
#include "events/wait_points.h"
#include "platform/fd.h"
#include "serial/modem_wait.h"
#include "serial/network_address.h"

namespace sorvel {

SerialPort::SerialPort(int portNumber, PortOfTheRun run, EventLoop& loop,
                       std::function<bool()> noteSerialData, SpeedRange speeds, LineHandling handling)
    : portNumber_(portNumber),
      found_(run.found),
      loop_(loop),
      speeds_(speeds),
      handling_(handling),
      receiver_(ring_, noteSerialData),
      namedDevice_(std::move(run.device)),
      network_(loop, ring_, std::move(noteSerialData)),
      beforeSleep_(loop.addBeforeSleep([this] { pauseIfReadAheadWaits(); })) {}

SerialPort::~SerialPort() {
  restoreFoundSettings();
  loop_.removeBeforeSleep(beforeSleep_);
  // The run of this port is over: a device opened again later is found afresh.
  found_.forgetOpenedBy(this);
}

void SerialPort::open(std::string_view settingsText) {
  if (isOpen_) raiseError(err::FileAlreadyOpen, loc::PortAlreadyOpen);

  std::string path = devicePath();
  lastFailure_ = LineFailure::Other;
  receiver_.forgetErrors();  // a pass that fails before the line is up met none
  if (namesNetworkLine(path)) return openNetworkLine(path, settingsText);
  TermiosPort line = TermiosPort::open(path, &lastFailure_, handling_);
  device_ = line.device();
  found_.remember(this, device_, line.found());
  devicePath_ = std::move(path);
  settings_ = SerialSettings{};
  ring_.clear();
  readStarts_.clear();
  lastByteReadStart_.reset();
  // Left unfilled: only the pages a read writes become the process's memory.
  if (!readAhead_) readAhead_ = std::make_unique_for_overwrite<std::uint8_t[]>(kReadAhead);
  readAheadFrom_ = readAheadTo_ = 0;
  readAheadTime_.reset();
  hangUpAfterReadAhead_ = false;
  line_.emplace(std::move(line));
  try {
    settings_ = parseSerialSettings(settingsText, speeds_);
    line_->apply(lineTermios(settings_), settings_.bitsPerSecond);
    line_->driveModemLines(settings_.modemControl);
    // Nothing that arrived while the port was closed is captured.
    line_->flushInput();
    receiver_.start(
        settings_.dataMask,
        ParityRule{(settings_.lineControl & line_control::ParityEnable) != 0, settings_.parityCheck},
        line_->errorCounts());
    startReceiving();
    if (!waitForRequiredLines()) raiseError(err::DeviceTimeout, loc::PortOpenWait);
  } catch (...) {
    stopReceiving();
    if (line_) line_->closeQuietly();  // a hang-up during the open closed it already
    line_.reset();
    throw;
  }
  isOpen_ = true;
  lastFailure_ = LineFailure::None;
}

void SerialPort::close() noexcept {
  if (onNetwork_) network_.close();
  onNetwork_ = false;
  stopReceiving();
  if (line_) line_->closeQuietly();
  line_.reset();
  isOpen_ = false;
}

bool SerialPort::atEnd() {
  if (onNetwork_) return network_.atEnd();
  if (!isOpen_) return true;
  // Bytes that the kernel still held when the ring filled are taken now, and
  // with them any key waiting on the terminal.  After a read that emptied the
  // kernel's buffer this poll would almost always find nothing: bytes that
  // come later wake the program's next wait at once, so it is skipped.
  if (ring_.empty() && !ring_.errorDue() && kernelMayHoldMore_) takeLineBytesReady(loop_);
  // A recorded error that is due is read (and raised) like a byte.
  return ring_.empty() && !ring_.errorDue();
}

std::uint8_t SerialPort::readByte() {
  if (onNetwork_) return network_.readByte();
  if (!isOpen_) raiseError(err::BadFileMode, loc::PortReadClosed);
  for (;;) {
    if (auto byte = ring_.take()) {
      lastByteReadStart_ = readStarts_.takeFor(ring_.taken() - 1);
      resumeReceiving();
      return *byte;
    }
    waitForLineBytes(loop_);
  }
}

std::size_t SerialPort::readBytes(std::span<std::uint8_t> out) {
  if (onNetwork_) return SerialLine::readBytes(out);
  if (!isOpen_) raiseError(err::BadFileMode, loc::PortReadClosed);
  while (ring_.empty() && !ring_.errorDue()) waitForLineBytes(loop_);
  const std::uint64_t first = ring_.taken();
  // Ring after ring of the read-ahead, as the ring fills again from it:
  // one take for a read, not one per 256 bytes.  It stops at the next read's
  // first byte, so the run stays inside one read, and where an error is due.
  std::size_t taken = 0;
  do {
    std::size_t most = out.size();
    if (const std::optional<std::uint64_t> next = readStarts_.nextReadAfter(first)) {
      most = static_cast<std::size_t>(std::min<std::uint64_t>(most, *next - first));
    }
    if (taken >= most) break;
    taken += ring_.takeRun(out.data() + taken, most - taken);
    resumeReceiving();
  } while (!ring_.empty() && !ring_.errorDue());
  lastByteReadStart_ = readStarts_.takeFor(first);
  return taken;
}

void SerialPort::writeByte(std::uint8_t byte) {
  if (!isOpen_) raiseError(err::BadFileMode, loc::PortWriteClosed);
  // Nothing goes onto a console server's line: it is only captured.
  if (onNetwork_) raiseError(err::BadFileMode, loc::NetworkWrite);
  if (!line_) raiseError(err::DeviceIoError, loc::PortWrite);  // hung up and closed
  if (!waitForRequiredLines()) raiseError(err::DeviceTimeout, loc::PortWriteWait);
  for (;;) {
    if (!line_) raiseError(err::DeviceIoError, loc::PortWrite);  // hung up while waiting
    ssize_t written = writeRetrying(line_->fd(), &byte, 1);
    if (written == 1) return;
    if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      const int writeErrno = errno;
      ErrorCode code = lineWriteErrorCode(writeErrno);
      if (code == err::DeviceIoError) lineHungUp();
      raiseError(code, loc::PortWrite, writeErrno);
    }
    waitWritable();
  }
}

// The read-ahead's bytes too: they were taken off the line.
std::optional<std::uint8_t> SerialPort::takeHeldByte() noexcept {
  if (!isOpen_) return std::nullopt;
  if (ring_.empty()) feedRingFromReadAhead();
  return ring_.takeHeld();
}

void SerialPort::restoreFoundSettings() noexcept {
  if (onNetwork_) close();
  if (!line_) {
    isOpen_ = false;  // a line that hung up was closed then
    return;
  }
  stopReceiving();
  line_->closeRestoring(found_.toRestore(device_));
  line_.reset();
  isOpen_ = false;
}

std::optional<bool> SerialPort::hupclAsFound() const {
  if (onNetwork_ || device_ == 0) return std::nullopt;
  const termios* found = found_.firstFound(device_);
  if (found == nullptr) return std::nullopt;
  return (found->c_cflag & HUPCL) != 0;
}

// The settings are parsed after the connection, as a local line's after its
// open, so a server that is not there is 68 whatever the settings say.
void SerialPort::openNetworkLine(const std::string& device, std::string_view settingsText) {
  settings_ = SerialSettings{};
  ring_.clear();
  network_.close();
  networkLossTold_ = false;
  try {
    network_.connect(device);
  } catch (const RaisedError& raised) {
    if (raised.code == err::DeviceUnavailable) lastFailure_ = LineFailure::NoDevice;
    throw;
  }
  try {
    settings_ = parseSerialSettings(settingsText, speeds_);
    network_.program(settings_);
  } catch (...) {
    network_.close();
    throw;
  }
  devicePath_ = device;
  onNetwork_ = true;
  isOpen_ = true;
  lastFailure_ = LineFailure::None;
}

LineFailure SerialPort::takeLastFailure() {
  if (onNetwork_ && network_.lost() && !networkLossTold_ && lastFailure_ == LineFailure::None) {
    networkLossTold_ = true;
    return LineFailure::HungUp;
  }
  return std::exchange(lastFailure_, LineFailure::None);
}

// A hung-up line is gone for this run (a pulled adapter, a closed pty): what
// later appears under its name is another device, whose settings are not ours
// to put back.  Its descriptor is closed at once: while it is held the kernel
// keeps the old node, and a returning USB adapter would get another number.
// The port stays open for the bytes the ring holds and the hang-up after them.
void SerialPort::lineHungUp() {
  stopReceiving();
  if (readAheadFrom_ == readAheadTo_) {
    receiver_.hangUp();
  } else {
    hangUpAfterReadAhead_ = true;
  }
  lastFailure_ = LineFailure::HungUp;
  found_.deviceGone(device_);
  if (line_) line_->closeQuietly();
  line_.reset();
}

void SerialPort::startReceiving() {
  receivePaused_ = false;
  kernelMayHoldMore_ = true;
  watch_ = loop_.watch(line_->fd(), POLLIN, [this](short revents) { onLineReady(revents); });
}

void SerialPort::stopReceiving() noexcept {
  if (pacing_) loop_.cancel(*pacing_);
  pacing_.reset();
  if (watch_) loop_.unwatch(*watch_);
  watch_.reset();
  receivePaused_ = false;
}

// The line is polled only while no read-ahead waits at a sleep and no paced
// read is due.
void SerialPort::updateLineInterest() {
  if (watch_) loop_.setEvents(*watch_, receivePaused_ || pacing_ ? 0 : POLLIN);
}

// Once per wake-up of the line: a new read only once the read-ahead has gone
// into the ring, so the rest wait in the kernel's buffer.
void SerialPort::onLineReady(short revents) {
  if (readAheadFrom_ != readAheadTo_) {
    receivePaused_ = true;
    kernelMayHoldMore_ = true;
    updateLineInterest();
    return;
  }
  if (readIntoRing(ReadBy::Poll)) return;
  bool wouldBlock = errno == EAGAIN || errno == EWOULDBLOCK;
  if (wouldBlock && (revents & (POLLHUP | POLLERR)) == 0) return;
  // read gave 0 or an error, or the line reports a hang-up with nothing to read.
  lineHungUp();
}

// True when the read got bytes; false with errno set (0 at the line's end).
// Only into an empty read-ahead.
bool SerialPort::readIntoRing(ReadBy by) {
  ssize_t got = readRetrying(line_->fd(), readAhead_.get(), kReadAhead);
  if (got <= 0) {
    if (got == 0) errno = 0;
    return false;
  }
  // The moment the bytes came off the line, for the timing of the capture
  // and for the pacing below.
  const TimePoint now = Clock::now();
  readAheadTime_ = ReadTime{now, std::chrono::system_clock::now()};
  kernelMayHoldMore_ = static_cast<std::size_t>(got) == kReadAhead;
  readAheadCounts_ = receiver_.keepsCounts() ? line_->errorCounts() : std::nullopt;
  // Asked only when an error was counted: it places the error after them.
  readAheadHeldByKernel_ = receiver_.countersMoved(readAheadCounts_) ? line_->heldByKernel() : 0;
  readAheadFrom_ = 0;
  readAheadTo_ = static_cast<std::size_t>(got);
  feedRingFromReadAhead();
  // Paced only when the kernel had less than was asked for (the ring may
  // have room left over also after a full read, as a marked 0xFF takes two
  // bytes of the line and one of the ring), and only while bytes stream in:
  // a line that brings its bytes in chunks further apart than half the
  // pacing delay (a USB adapter's packets) wakes the program no more often
  // for being read at once.  Nor is a line paced that has brought more
  // since the last pacing delay than its speed can in one: it runs faster
  // than its settings (a pty, a USB modem), and a delay would only slow it.
  bool streaming = by == ReadBy::Timer || now - lastBytesRead_ < readPacing(settings_) / 2;
  lastBytesRead_ = now;
  if (!streaming) bytesSincePacing_ = 0;
  bytesSincePacing_ += static_cast<std::size_t>(got);
  bool fasterThanSettings = bytesSincePacing_ > kPacedReadBytes;
  if (!kernelMayHoldMore_ && streaming && !fasterThanSettings) paceNextRead();
  updateLineInterest();
  return true;
}

// The kernel's buffer was emptied: what comes next is read by the timer,
// together with whatever else has come by then.  A line faster than its
// settings (a pty, a USB modem) is seldom emptied, so it is seldom paced.
void SerialPort::paceNextRead() {
  if (pacing_) return;
  pacing_ = loop_.schedule(Clock::now() + readPacing(settings_), [this] { onPacingOver(); });
}

// A line that brought nothing in the meantime goes back into the poll set, so
// an idle line runs no timer; a hang-up is seen there at once.
void SerialPort::onPacingOver() {
  pacing_.reset();
  bytesSincePacing_ = 0;
  if (receivePaused_) return;  // resumeReceiving polls the line again
  if (readAheadFrom_ != readAheadTo_) {
    pauseIfReadAheadWaits();
    return;
  }
  if (readIntoRing(ReadBy::Timer)) return;
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    updateLineInterest();
    return;
  }
  lineHungUp();
}

// After every take: the ring is filled again from the read-ahead, and once
// that is empty the line is read again.
void SerialPort::resumeReceiving() {
  feedRingFromReadAhead();
  if (!receivePaused_ || readAheadFrom_ != readAheadTo_) return;
  receivePaused_ = false;
  updateLineInterest();
}

// As much as the ring has room for, in pieces no larger than its room (a
// marked byte's raw bytes may be split; the decoder keeps its state).  The
// rest of the read-ahead counts as bytes the kernel still held, for the place
// of an error its counters showed.  A hang-up met behind the read-ahead comes
// after its last byte.
void SerialPort::feedRingFromReadAhead() {
  while (readAheadFrom_ < readAheadTo_ && ring_.room() > 0) {
    const std::size_t piece = std::min(ring_.room(), readAheadTo_ - readAheadFrom_);
    const std::size_t after = readAheadTo_ - readAheadFrom_ - piece;
    const std::uint64_t storedBefore = ring_.stored();
    receiver_.accept(std::span<const std::uint8_t>(readAhead_.get() + readAheadFrom_, piece),
                     readAheadCounts_, readAheadHeldByKernel_ + after);
    readAheadFrom_ += piece;
    if (readAheadTime_ && ring_.stored() != storedBefore) {
      readStarts_.noteRead(storedBefore, *readAheadTime_);
      readAheadTime_.reset();
    }
  }
  if (readAheadFrom_ == readAheadTo_ && hangUpAfterReadAhead_) {
    hangUpAfterReadAhead_ = false;
    receiver_.hangUp();
  }
}

// The program goes to sleep with read-ahead bytes it has not taken (a slow
// reader, channel 1 reading the other port): the line leaves the poll set,
// or its waiting bytes would wake the loop again and again.  A program that
// takes everything before it sleeps never pays for this.
void SerialPort::pauseIfReadAheadWaits() {
  if (!watch_ || receivePaused_ || readAheadFrom_ == readAheadTo_) return;
  receivePaused_ = true;
  kernelMayHoldMore_ = true;
  updateLineInterest();
}

bool SerialPort::waitForRequiredLines() {
  return waitForModemLines(
      settings_.requiredLines, settings_.openWait,
      [this] { return line_ ? line_->modemStatus() : std::uint8_t{0}; }, [this] { waitOneTick(); });
}

// Keys, signals and received bytes are still handled while the tick passes.
void SerialPort::waitOneTick() {
  TimePoint boundary = nextTickBoundary(Clock::now());
  while (Clock::now() < boundary) waitInLineOpen(loop_, boundary);
}

void SerialPort::waitWritable() {
  bool writable = false;
  EventLoop::WatchId id = loop_.watch(line_->fd(), POLLOUT, [&](short) { writable = true; });
  struct Unwatch {
    EventLoop& loop;
    EventLoop::WatchId id;
    ~Unwatch() { loop.unwatch(id); }
  } unwatch{loop_, id};
  while (!writable && line_) waitForRoomInTarget(loop_);
}

}  // namespace sorvel
