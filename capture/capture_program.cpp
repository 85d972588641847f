#include "capture/capture_program.h"

#include <poll.h>

#include "capture/texts.h"
#include "console/line_input.h"
#include "events/errors.h"

namespace sorvel {

namespace {

constexpr ChannelNumber kPortChannel = 1;
constexpr ChannelNumber kCaptureChannel = 2;
constexpr int kPort = 1;
constexpr int kQuitKey = 1;  // F1
constexpr int kPauseSeconds = 2;
constexpr std::string_view kSeparator =
    "-------------------------------------------------------------------------------";
static_assert(kSeparator.size() == 79);

// Locations of the failures the capture program raises itself.
constexpr ErrorLocation kLocationCodeOfEmptyByte = 1104;
constexpr ErrorLocation kLocationBellString = 1302;

int codeOfFirstCharacter(std::string_view value) {
  if (value.empty()) raiseError(err::IllegalCall, kLocationCodeOfEmptyByte);
  return static_cast<unsigned char>(value.front());
}

ByteString oneCharacterString(int code) {
  if (code < 0 || code > 255) raiseError(err::IllegalCall, kLocationBellString);
  ByteString text;
  assignString(text, ByteString(1, static_cast<char>(code)));
  return text;
}

// The table cuts a long name; the cut must fall on the user's answer, never
// on the program's suffix, whose promise that no modem line is waited for
// must always hold.
ByteString portChannelName(std::string_view answer) {
  const std::size_t room = ChannelTable::kMaxNameLength - texts::settingsSuffix.size();
  return joinStrings(answer.substr(0, room), texts::settingsSuffix);
}

}  // namespace

CaptureProgram::CaptureProgram(Parts parts, GivenAnswers answers)
    : parts_(std::move(parts)), answers_(std::move(answers)) {
  tellTrapsThePortRead();
  parts_.channels.setRoomWait([this](int fd) { waitForRoom(fd); });
}

void CaptureProgram::writeHeldBytes() noexcept {
  std::optional<char> waiting;
  if (byteInFlight_ && !receivedByte_.value().empty()) waiting = receivedByte_.value().front();
  byteInFlight_ = false;
  const ChannelTable::HeldBytes moved = parts_.channels.moveHeldBytes(kPortChannel, kCaptureChannel, waiting);
  heldAtEnd_.written += moved.written;
  heldAtEnd_.dropped += moved.dropped;
}

// A capture target that cannot take a byte now (a FIFO whose reader stalls, a
// terminal on hold) is waited for in the event loop like the pause waits: a
// step boundary before each turn, where F1 is taken and ends the program,
// while the line goes on being read into the ring as room allows and signals
// are acted on.
void CaptureProgram::waitForRoom(int fd) {
  bool ready = false;
  EventLoop& loop = parts_.loop;
  const EventLoop::WatchId watch = loop.watch(fd, POLLOUT, [&ready](short) { ready = true; });
  struct Unwatch {
    EventLoop& loop;
    EventLoop::WatchId watch;
    ~Unwatch() { loop.unwatch(watch); }
  } unwatch{loop, watch};
  for (;;) {
    boundary();
    if (ready) return;
    loop.waitForActivity();
  }
}

// A boundary drops a pending serial-data event unless channel 1 reads that
// port: bytes noted on a port that was closed, or that only the capture file
// holds, must not start the reception handler on a channel that is not open.
// The trap table is told after every open or close of channel 1 (a failed
// open leaves the table as it was).
void CaptureProgram::tellTrapsThePortRead() {
  const ChannelEntry* entry = parts_.channels.lookup(kPortChannel);
  parts_.traps.setPortRead(entry != nullptr ? serialPortNumber(entry->deviceCode) : 0);
}

void CaptureProgram::run() {
  // Program start: the reset without closing channels (none is open yet).
  reset();
  bool enterErrorHandler = false;
  for (;;) {
    try {
      if (enterErrorHandler) {
        enterErrorHandler = false;
        errorHandler();
        ++restarts_;
      }
      passFromResetStep();
    } catch (const RaisedError& raised) {
      if (parts_.errorTrap.onRaise(raised) == ErrorTrap::Outcome::Fatal) fatalReport();
      enterErrorHandler = true;
    }
  }
}

void CaptureProgram::reset() {
  defaultFileName_.clear();
  defaultPortSettings_.clear();
  fileName_.clear();
  portSettings_.clear();
  receivedByte_.assign({});
  byteInFlight_ = false;
  parts_.errorTrap.reset();
  parts_.traps.resetTraps();
}

void CaptureProgram::passFromResetStep() {
  ++pass_;
  passBytes_ = 0;
  boundary();
  // A commit that failed when the error handler closed the capture file is
  // raised here, so that it goes through the error handler like any failure.
  parts_.channels.closeAllChannels();
  tellTrapsThePortRead();
  parts_.channels.raiseCloseFailure();
  reset();
  armTraps();
  dialogue();
  captureSetUp();
  boundary();
  parts_.console.printItem(kSeparator);
  parts_.console.newLine();
  idleLoop();
}

void CaptureProgram::armTraps() {
  boundary();
  parts_.traps.setTrapHandler(keyEvent(kQuitKey), [this] { quitHandler(); });
  boundary();
  parts_.traps.trapOn(keyEvent(kQuitKey));
  boundary();
  parts_.traps.setTrapHandler(serialPortEvent(kPort), [this] { receptionHandler(); });
  boundary();
  parts_.traps.trapOn(serialPortEvent(kPort));
  boundary();
  parts_.errorTrap.setErrorTrap();
}

void CaptureProgram::dialogue() {
  Console& console = parts_.console;
  boundary();
  console.clearScreen();
  boundary();
  console.newLine();
  boundary();
  console.newLine();
  boundary();
  console.printItem(texts::title);
  console.newLine();
  boundary();
  console.printItem(texts::quitHint);
  console.newLine();
  boundary();
  console.newLine();
  boundary();
  console.newLine();
  boundary();
  assignString(defaultFileName_, texts::defaultFileName);
  boundary();
  assignString(defaultPortSettings_, texts::defaultPortSettings);
  boundary();
  console.moveCursor(10, 55);
  boundary();
  console.printItem(texts::hintOpening);
  console.printItem(defaultFileName_);
  console.printItem(texts::hintClosing);
  console.newLine();
  boundary();
  console.moveCursor(11, 55);
  boundary();
  console.printItem(texts::hintOpening);
  console.printItem(defaultPortSettings_);
  console.printItem(texts::hintClosing);
  console.newLine();
  boundary();
  console.moveCursor(10, 1);
  boundary();
  assignString(fileName_, answerAt(texts::fileNamePrompt, answers_.fileName, AnswerRule::FirstField));
  boundary();
  if (compareStrings(fileName_, texts::emptyText) == 0) {
    boundary();
    assignString(fileName_, std::string_view(defaultFileName_));
    boundary();
    console.moveCursor(10, 35);
    boundary();
    console.printItem(fileName_);
    console.newLine();
  }
  boundary();
  console.moveCursor(11, 1);
  boundary();
  // The settings answer keeps its commas, so that "COM1:4800,n,8,1" can be typed.
  assignString(portSettings_, answerAt(texts::settingsPrompt, answers_.portSettings, AnswerRule::WholeLine));
  boundary();
  if (compareStrings(portSettings_, texts::emptyText) == 0) {
    boundary();
    assignString(portSettings_, std::string_view(defaultPortSettings_));
    boundary();
    console.moveCursor(11, 35);
    boundary();
    console.printItem(portSettings_);
    console.newLine();
  }
}

ByteString CaptureProgram::answerAt(std::string_view prompt, const std::optional<std::string>& given,
                                    AnswerRule rule) {
  Console& console = parts_.console;
  if (!given) return promptedInput(console.screen(), console, prompt, rule);
  TypedAnswer typed(console, *given);
  return promptedInput(console.screen(), typed, prompt, rule);
}

void CaptureProgram::captureSetUp() {
  ChannelTable& channels = parts_.channels;
  boundary();
  channels.openChannel("A", kCaptureChannel, fileName_, 128);
  boundary();
  // The port is opened with no modem line required, so the open never waits
  // on the event loop and nothing is read before the binding below: a byte
  // that arrives now waits in the kernel and is captured after the binding.
  channels.openChannel("I", kPortChannel, portChannelName(portSettings_), 1);
  tellTrapsThePortRead();
  boundary();
  channels.beginFieldBinding(kPortChannel);
  channels.bindField(1, receivedByte_);
  journalCapture();
}

void CaptureProgram::journalCapture() {
  if (parts_.journal == nullptr) return;
  const ChannelEntry* port = parts_.channels.lookup(kPortChannel);
  const int number = port != nullptr ? serialPortNumber(port->deviceCode) : 0;
  const std::string device = parts_.devicePathOf && number != 0 ? parts_.devicePathOf(number) : "";
  parts_.journal->write(captureEvent(pass_, fileName_, portSettings_, device));
}

void CaptureProgram::journalError() const {
  if (parts_.journal == nullptr) return;
  parts_.journal->write(errorEvent(pass_, parts_.errorTrap.currentCode(), passBytes_));
}

void CaptureProgram::idleLoop() {
  for (;;) {
    boundary();
    if (parts_.console.cursorRow() == 23) {
      boundary();
      parts_.console.moveCursor(13, 1);
    }
    boundary();
    // Nothing to do until an event comes: sleep in the event loop.
    if (!parts_.traps.eventsWaiting()) parts_.loop.waitForActivity();
  }
}

void CaptureProgram::receptionHandler() {
  ChannelTable& channels = parts_.channels;
  for (;;) {
    boundary();
    if (channels.atEnd(kPortChannel)) break;
    boundary();
    channels.readRecord(kPortChannel);
    byteInFlight_ = true;
    boundary();
    writeReceivedByte();
    passBytes_ += receivedByte_.value().size();
    bytesCaptured_ += receivedByte_.value().size();
    boundary();
    int code = codeOfFirstCharacter(receivedByte_.value());
    if (code > 31 && code < 127) parts_.console.printItem(receivedByte_.value());
  }
  boundary();
}

// The byte is in flight from its read until its write is done or has failed:
// an end taken at a boundary meanwhile (the one before the write, those of
// the wait for a target that can stall) writes it before the held bytes.
void CaptureProgram::writeReceivedByte() {
  struct Landed {
    bool& inFlight;
    ~Landed() { inFlight = false; }
  } landed{byteInFlight_};
  parts_.channels.writeString(kCaptureChannel, receivedByte_.value());
}

void CaptureProgram::quitHandler() {
  boundary();
  // Bytes already taken off the line are the capture's too.
  writeHeldBytes();
  parts_.channels.closeAllChannelsAtEnd();
  tellTrapsThePortRead();
  parts_.channels.raiseCloseFailure();
  boundary();
  endProgram();
}

void CaptureProgram::showMessage(std::string_view message) {
  boundary();
  Console& console = parts_.console;
  ByteString bell = oneCharacterString(7);
  console.printItem(bell);
  console.printItem(message);
  console.newLine();
}

void CaptureProgram::errorHandler() {
  // Recorded at once, so that a journal being watched shows the failure
  // when it happens rather than after the pause.
  journalError();
  boundary();
  parts_.console.moveCursor(6, 1);
  ErrorCode code = parts_.errorTrap.currentCode();
  boundary();
  if (code == err::DeviceIoError) showMessage(texts::lineMessage);
  boundary();
  if (code == err::DiskNotReady) showMessage(texts::driveMessage);
  boundary();
  if (code == err::BadFileName) showMessage(texts::fileNameMessage);
  boundary();
  // The pause sleeps through the ticks in which no event waits: a device
  // that stays away costs one wake-up per pass, not one per tick.
  timedWait(
      kPauseSeconds, parts_.ticks, [this] { boundary(); }, [this] { return parts_.traps.eventsWaiting(); });
  boundary();
  parts_.channels.closeAllChannels();
  tellTrapsThePortRead();
  boundary();
  if (!parts_.errorTrap.continueAt()) fatalReport();
}

void CaptureProgram::fatalReport() {
  parts_.console.screen().writeBytes(parts_.errorTrap.fatalReport());
  endProgram(EndReason::Fatal);
}

}  // namespace sorvel
