#include "serial/serial_port.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "events/error_locations.h"
#include "platform/fd.h"
#include "serial/modem_wait.h"

namespace sorvel {

namespace {

struct PortDevice {
  const char* variable;
  const char* fallback;
};

constexpr PortDevice portDevices[] = {{"SORVEL_COM1", "/dev/ttyS0"}, {"SORVEL_COM2", "/dev/ttyS1"}};

// The settings of each device as the run first found it, whichever port opened
// it: both ports may name one device, and only its first state is put back.
struct FoundSettings {
  const SerialPort* firstOpenedBy;
  std::string path;
  termios settings;
  bool deviceGone;  // hung up in this run: the name may now be another device's
};

std::vector<FoundSettings>& foundSettingsOfTheRun() {
  static std::vector<FoundSettings> found;
  return found;
}

}  // namespace

std::string serialDevicePath(int portNumber) {
  const PortDevice& device = portDevices[portNumber == 2 ? 1 : 0];
  const char* named = std::getenv(device.variable);
  return named != nullptr && *named != '\0' ? named : device.fallback;
}

SerialPort::SerialPort(int portNumber, EventLoop& loop, std::function<bool()> noteSerialData,
                       SpeedRange speeds)
    : portNumber_(portNumber), loop_(loop), speeds_(speeds), receiver_(ring_, std::move(noteSerialData)) {}

SerialPort::~SerialPort() {
  restoreFoundSettings();
  // The run of this port is over: a device opened again later is found afresh.
  std::erase_if(foundSettingsOfTheRun(),
                [this](const FoundSettings& found) { return found.firstOpenedBy == this; });
}

void SerialPort::open(std::string_view settingsText) {
  if (isOpen_) raiseError(err::FileAlreadyOpen, loc::PortAlreadyOpen);

  std::string path = devicePath();
  lastFailure_ = LineFailure::Other;
  TermiosPort line = TermiosPort::open(path, &lastFailure_);
  rememberFoundSettings(path, line.found());
  devicePath_ = std::move(path);
  settings_ = SerialSettings{};
  ring_.clear();
  readStarts_.clear();
  lastByteReadStart_.reset();
  line_.emplace(std::move(line));
  try {
    settings_ = parseSerialSettings(settingsText, speeds_);
    line_->apply(lineTermios(settings_));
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
  stopReceiving();
  if (line_) line_->closeQuietly();
  line_.reset();
  isOpen_ = false;
}

bool SerialPort::atEnd() {
  if (!isOpen_) return true;
  // Bytes that the kernel still held when the ring filled are taken now, and
  // with them any key waiting on the terminal.  After a read that emptied the
  // kernel's buffer this poll would almost always find nothing: bytes that
  // come later wake the program's next wait at once, so it is skipped.
  if (ring_.empty() && !ring_.errorDue() && kernelMayHoldMore_) loop_.pollNow();
  // A recorded error that is due is read (and raised) like a byte.
  return ring_.empty() && !ring_.errorDue();
}

std::uint8_t SerialPort::readByte() {
  if (!isOpen_) raiseError(err::BadFileMode, loc::PortReadClosed);
  for (;;) {
    if (auto byte = ring_.take()) {
      lastByteReadStart_ = readStarts_.takeFor(ring_.taken() - 1);
      resumeReceiving();
      return *byte;
    }
    loop_.waitForActivity();
  }
}

void SerialPort::writeByte(std::uint8_t byte) {
  if (!isOpen_) raiseError(err::BadFileMode, loc::PortWriteClosed);
  if (!line_) raiseError(err::DeviceIoError, loc::PortWrite);  // hung up and closed
  if (!waitForRequiredLines()) raiseError(err::DeviceTimeout, loc::PortWriteWait);
  for (;;) {
    if (!line_) raiseError(err::DeviceIoError, loc::PortWrite);  // hung up while waiting
    ssize_t written = writeRetrying(line_->fd(), &byte, 1);
    if (written == 1) return;
    if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      ErrorCode code = lineWriteErrorCode(errno);
      if (code == err::DeviceIoError) lineHungUp();
      raiseError(code, loc::PortWrite);
    }
    waitWritable();
  }
}

std::optional<std::uint8_t> SerialPort::takeHeldByte() noexcept {
  if (!isOpen_) return std::nullopt;
  return ring_.takeHeld();
}

void SerialPort::restoreFoundSettings() noexcept {
  if (!line_) {
    isOpen_ = false;  // a line that hung up was closed then
    return;
  }
  const auto& all = foundSettingsOfTheRun();
  auto found = std::find_if(all.begin(), all.end(), [this](const FoundSettings& entry) {
    return entry.path == devicePath_ && !entry.deviceGone;
  });
  stopReceiving();
  line_->closeRestoring(found == all.end() ? nullptr : &found->settings);
  line_.reset();
  isOpen_ = false;
}

void SerialPort::rememberFoundSettings(const std::string& path, const termios& found) {
  auto& all = foundSettingsOfTheRun();
  auto known =
      std::find_if(all.begin(), all.end(), [&](const FoundSettings& entry) { return entry.path == path; });
  if (known == all.end()) {
    all.push_back(FoundSettings{this, path, found, false});
  } else if (known->deviceGone) {
    // A device came back under the name: what it has now is what it had
    // before this program touched it.
    *known = FoundSettings{this, path, found, false};
  }
}

// A hung-up line is gone for this run (a pulled adapter, a closed pty): what
// later appears under its name is another device, whose settings are not ours
// to put back.  Its descriptor is closed at once: while it is held the kernel
// keeps the old node, and a returning USB adapter would get another number.
// The port stays open for the bytes the ring holds and the hang-up after them.
void SerialPort::lineHungUp() {
  stopReceiving();
  receiver_.hangUp();
  lastFailure_ = LineFailure::HungUp;
  for (FoundSettings& found : foundSettingsOfTheRun()) {
    if (found.path == devicePath_) found.deviceGone = true;
  }
  if (line_) line_->closeQuietly();
  line_.reset();
}

void SerialPort::startReceiving() {
  receivePaused_ = false;
  kernelMayHoldMore_ = true;
  watch_ = loop_.watch(line_->fd(), POLLIN, [this](short revents) { onLineReady(revents); });
}

void SerialPort::stopReceiving() noexcept {
  if (watch_) loop_.unwatch(*watch_);
  watch_.reset();
  receivePaused_ = false;
}

// Once per wake-up of the line: no more bytes are read than the ring can hold,
// so the rest wait in the kernel's buffer.
void SerialPort::onLineReady(short revents) {
  if (ring_.room() == 0) {
    loop_.setEvents(*watch_, 0);
    receivePaused_ = true;
    kernelMayHoldMore_ = true;
    return;
  }
  std::array<std::uint8_t, ReceiveRing::capacity> raw;
  std::size_t wanted = ring_.room();
  ssize_t got = readRetrying(line_->fd(), raw.data(), wanted);
  if (got > 0) {
    // The moment the bytes came off the line, for the timing of the capture.
    const ReadTime readAt{Clock::now(), std::chrono::system_clock::now()};
    const std::uint64_t storedBefore = ring_.stored();
    kernelMayHoldMore_ = static_cast<std::size_t>(got) == wanted;
    std::optional<LineErrorCounts> counts = receiver_.keepsCounts() ? line_->errorCounts() : std::nullopt;
    // Asked only when an error was counted: it places the error after them.
    std::size_t held = receiver_.countersMoved(counts) ? line_->heldByKernel() : 0;
    receiver_.accept(std::span<const std::uint8_t>(raw.data(), static_cast<std::size_t>(got)), counts, held);
    if (ring_.stored() != storedBefore) readStarts_.noteRead(storedBefore, readAt);
    if (ring_.room() == 0) {
      loop_.setEvents(*watch_, 0);
      receivePaused_ = true;
    }
    return;
  }
  bool wouldBlock = got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  if (wouldBlock && (revents & (POLLHUP | POLLERR)) == 0) return;
  // read gave 0 or an error, or the line reports a hang-up with nothing to read.
  lineHungUp();
}

void SerialPort::resumeReceiving() {
  if (!receivePaused_ || !watch_) return;
  loop_.setEvents(*watch_, POLLIN);
  receivePaused_ = false;
}

bool SerialPort::waitForRequiredLines() {
  return waitForModemLines(
      settings_.requiredLines, settings_.openWait,
      [this] { return line_ ? line_->modemStatus() : std::uint8_t{0}; }, [this] { waitOneTick(); });
}

// Keys, signals and received bytes are still handled while the tick passes.
void SerialPort::waitOneTick() {
  TimePoint boundary = nextTickBoundary(Clock::now());
  while (Clock::now() < boundary) loop_.runOnce(boundary);
}

void SerialPort::waitWritable() {
  bool writable = false;
  EventLoop::WatchId id = loop_.watch(line_->fd(), POLLOUT, [&](short) { writable = true; });
  struct Unwatch {
    EventLoop& loop;
    EventLoop::WatchId id;
    ~Unwatch() { loop.unwatch(id); }
  } unwatch{loop_, id};
  while (!writable && line_) loop_.waitForActivity();
}

}  // namespace sorvel
