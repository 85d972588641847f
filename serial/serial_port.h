#pragma once
// One of the two serial ports, for the whole run: opens the device the run
// names for it, programs it, receives on the program's event loop into the 256-byte
// ring (while bytes stream in, at most once per 10 ms), leaves the line quiet
// at the close and puts it back as found at the end.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "events/event_loop.h"
#include "platform/clock.h"
#include "platform/serial_line.h"
#include "serial/found_settings.h"
#include "serial/line_receiver.h"
#include "serial/network_line.h"
#include "serial/read_starts.h"
#include "serial/receive_ring.h"
#include "serial/settings.h"
#include "serial/termios_port.h"

namespace sorvel {

// What a port takes from the run: the device it opens (capture/main.cpp reads
// it once: --comN, else $SORVEL_COMn, else /dev/ttyS0 or /dev/ttyS1) and the
// registry of found settings that both ports share.
struct PortOfTheRun {
  std::string device;
  FoundSettingsRegistry& found;
};

class SerialPort : public SerialLine {
 public:
  // noteSerialData is called after the bytes of each piece stored in the
  // ring, and after a recorded error (the serial-data event).
  // The loop and the registry must outlive the port: the destructor closes
  // the line on the loop, restoring what the registry holds.
  // `speeds` is fixed for the run: whether the settings may name the speeds
  // above 9600 (--high-speed).
  SerialPort(int portNumber, PortOfTheRun run, EventLoop& loop, std::function<bool()> noteSerialData,
             SpeedRange speeds = SpeedRange::Standard, LineHandling handling = {});
  ~SerialPort() override;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  bool isOpen() const override { return isOpen_; }
  void open(std::string_view settingsText) override;
  void close() noexcept override;
  bool atEnd() override;
  std::uint8_t readByte() override;
  std::size_t readBytes(std::span<std::uint8_t> out) override;
  void writeByte(std::uint8_t byte) override;
  bool lineFeedFlag() const override { return settings_.lineFeedFlag; }

  std::optional<std::uint8_t> takeHeldByte() noexcept override;
  void closeAtEnd() noexcept override { restoreFoundSettings(); }
  std::optional<ReadTime> readStartOfLastByte() const override {
    return onNetwork_ ? network_.readStartOfLastByte() : lastByteReadStart_;
  }

  // For the end of the program: when the line is open, the settings its
  // device had when the run first opened it go back on the held descriptor,
  // just before its last close.  A closed line stays as the quiet close left
  // it.  The device is never opened again for this: an open raises DTR and
  // RTS, which resets many boards.
  void restoreFoundSettings() noexcept;

  // The device this port opens from now on in place of the one it was built with.
  void nameDevice(std::string path) { namedDevice_ = std::move(path); }
  // The device the next open opens.
  std::string devicePath() const { return namedDevice_; }

  // Why the line last failed, for the wait for its device's return; taking
  // it forgets it, so that a later failure elsewhere is not read as the line's.
  // A console server's lost connection is a hang-up; one that could not be
  // reached is a name with no device behind it.
  LineFailure takeLastFailure();
  // For the journal: the address of a console server's port and the
  // settings it did not answer; empty for a local line.
  std::string networkAddress() const { return onNetwork_ ? network_.address() : std::string(); }
  std::string networkUnanswered() const { return onNetwork_ ? network_.unanswered() : std::string(); }
  // A console server answers some settings while the line is captured
  // already: calls `settled` once networkUnanswered() is final (at once for a
  // local line or a closed one).
  bool networkAnswersSettled() const { return !onNetwork_ || network_.answersSettled(); }
  void whenNetworkAnswersSettled(std::function<void()> settled) {
    if (!onNetwork_) return settled();
    network_.whenAnswersSettled(std::move(settled));
  }
  // Run at every turn of the waits inside an open of a console server's
  // line (see NetworkLine::setWaitHook).
  void setOpenWaitHook(std::function<void()> hook) { network_.setWaitHook(std::move(hook)); }
  // While a console server's line is down: the probe that ends the pause
  // when the server accepts again (see NetworkLine::watchForReturn).
  bool watchServerReturn() { return network_.watchForReturn(); }
  bool serverReturned() const { return network_.serverReturned(); }
  void stopWatchingServerReturn() { network_.stopWatchingForReturn(); }

  // The line errors of the pass: those the last open of the line met, kept
  // after its close; none once an open that fails before the line is up.
  const LineErrorTally& lineErrors() const { return receiver_.errorTally(); }
  // The same, forgotten once taken, so that no error is counted twice.
  LineErrorTally takeLineErrors() {
    const LineErrorTally taken = receiver_.errorTally();
    receiver_.forgetErrors();
    return taken;
  }
  // Whether the device open now, or last open, had HUPCL set when the run
  // first found it; nullopt for a console server's port or before any open.
  std::optional<bool> hupclAsFound() const;

  int portNumber() const { return portNumber_; }
  const SerialSettings& settings() const { return settings_; }
  const ReceiveRing& ring() const { return ring_; }
  // Bytes read from the kernel that wait for room in the ring.
  std::size_t bytesReadAhead() const { return readAheadTo_ - readAheadFrom_; }
  ErrorCode pendingError() const { return ring_.pendingError(); }

 private:
  void openNetworkLine(const std::string& device, std::string_view settingsText);
  void lineHungUp();
  void startReceiving();
  void stopReceiving() noexcept;
  void onLineReady(short revents);
  enum class ReadBy { Poll, Timer };
  bool readIntoRing(ReadBy by);
  void paceNextRead();
  void onPacingOver();
  void updateLineInterest();
  void resumeReceiving();
  void feedRingFromReadAhead();
  void pauseIfReadAheadWaits();
  bool waitForRequiredLines();
  void waitOneTick();
  void waitWritable();

  int portNumber_;
  FoundSettingsRegistry& found_;
  EventLoop& loop_;
  SpeedRange speeds_;
  LineHandling handling_;
  SerialSettings settings_;
  ReceiveRing ring_;
  ReadStarts readStarts_;
  std::optional<ReadTime> lastByteReadStart_;
  LineReceiver receiver_;
  std::optional<TermiosPort> line_;
  std::optional<EventLoop::WatchId> watch_;
  // Set after a read that emptied the kernel's buffer while bytes stream in:
  // the line is out of the poll set until the timer reads it (readPacing),
  // so a stream wakes the program about once per pacing delay instead of
  // once per byte.
  std::optional<EventLoop::TimerId> pacing_;
  TimePoint lastBytesRead_{};  // when a read last got bytes
  // Line bytes read since the last pacing delay ended (or the line came back
  // from quiet): more than a delay can bring at the line's speed means the
  // line runs faster than its settings.
  std::size_t bytesSincePacing_ = 0;
  // The program went to sleep with read-ahead bytes left: the line is out of
  // the poll set until they have gone into the ring.
  bool receivePaused_ = false;
  // One read(2) takes all the kernel holds, up to this much, so a wake-up
  // costs one read and not one per ring's worth; what the ring cannot hold
  // yet waits here, as it would in the kernel's buffer, and goes into the
  // ring as the program takes from it.
  static constexpr std::size_t kReadAhead = std::size_t{16} * 1024;
  std::unique_ptr<std::uint8_t[]> readAhead_;
  std::size_t readAheadFrom_ = 0;  // the next byte for the ring
  std::size_t readAheadTo_ = 0;    // one past the last byte read
  // Of the read the read-ahead holds: the counters read after it and the
  // raw bytes the kernel still held then (asked only when the counters moved).
  std::optional<LineErrorCounts> readAheadCounts_;
  std::size_t readAheadHeldByKernel_ = 0;
  std::optional<ReadTime> readAheadTime_;  // until the read's first byte is stored
  // The line hung up behind bytes of the read-ahead: recorded after them.
  bool hangUpAfterReadAhead_ = false;
  // The last read took all the ring had room for, so the kernel may hold more.
  bool kernelMayHoldMore_ = true;
  bool isOpen_ = false;
  LineFailure lastFailure_ = LineFailure::None;
  std::string devicePath_;
  dev_t device_ = 0;  // of the line open now, or last open
  std::string namedDevice_;
  // An rfc2217:// device: the port's ring filled from a console server.
  NetworkLine network_;
  bool onNetwork_ = false;
  bool networkLossTold_ = false;       // takeLastFailure gave the connection's loss
  EventLoop::HookId beforeSleep_ = 0;  // pauses a line whose read-ahead waits
};

}  // namespace sorvel
