#include "capture/capture_program.h"

#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <type_traits>

#include "capture/texts.h"
#include "console/line_input.h"
#include "events/error_locations.h"
#include "events/errors.h"
#include "events/wait_points.h"
#include "serial/network_address.h"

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

int codeOfFirstCharacter(std::string_view value) {
  if (value.empty()) raiseError(err::IllegalCall, loc::FirstCharacterOfEmpty);
  return static_cast<unsigned char>(value.front());
}

ByteString oneCharacterString(int code) {
  if (code < 0 || code > 255) raiseError(err::IllegalCall, loc::BellString);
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

// The handler's return to the step its event interrupted has a boundary of
// its own, as every step has.
constexpr auto kReturnStep = [] {};

// A step that returns nothing lets the next one run; one that returns a
// bool ends the list when it returns false.
template <typename Step>
bool runStep(Step& step) {
  if constexpr (std::is_void_v<std::invoke_result_t<Step&>>) {
    step();
    return true;
  } else {
    return step();
  }
}

}  // namespace

// The one place where steps are taken: each one after its step boundary, in
// the order written, so that no step can be written without its boundary.
template <typename... Step>
bool CaptureProgram::runSteps(Step&&... step) {
  return (stepAfterBoundary(step) && ...);
}

template <typename Step>
bool CaptureProgram::stepAfterBoundary(Step& step) {
  boundary();
  return runStep(step);
}

CaptureProgram::CaptureProgram(Parts parts, GivenAnswers answers, CaptureFileOptions files)
    : parts_(std::move(parts)),
      answers_(std::move(answers)),
      files_(CaptureFiles::Parts{parts_.channels, parts_.loop, parts_.watches, parts_.journal,
                                 [this] { return pass_; }, [] { return WallClock::now(); },
                                 [this](std::string_view bytes, std::size_t& taken) {
                                   return writeToCaptureFile(bytes, taken);
                                 }},
             std::move(files), kCaptureChannel) {
  tellTrapsThePortRead();
  parts_.channels.setRoomWait([this](int fd) { return waitForRoom(fd); });
  if (parts_.journal != nullptr && parts_.quietAfter) {
    quiet_.emplace(parts_.loop, *parts_.quietAfter, [this](bool quiet) {
      parts_.journal->write(
          JournalLine(quiet ? "quiet" : "active").field("pass", pass_).field("bytes", passBytes_));
    });
  }
}

void CaptureProgram::boundary() {
  parts_.traps.stepBoundary();
  takeRequestedEnd();
}

// The end closes every channel: taken inside a write, it would erase the
// entry the write still holds.  So an end asked for meanwhile waits until
// the write has returned (the wait for room gives the write up at once).
// The request stays noted while the end's steps run, so that no write met
// at their boundaries waits for a stalled target either.
void CaptureProgram::takeRequestedEnd() {
  if (!endRequested_ || writesUnderWay_ != 0 || ending_) return;
  // However the steps leave (ProgramEnd, or a close failure raised into the
  // error handler and a restart), the request is then done with.
  struct Ending {
    bool& ending;
    bool& requested;
    ~Ending() { ending = requested = false; }
  } ending{ending_ = true, endRequested_};
  endSteps();
}

void CaptureProgram::writeHeldBytes() noexcept {
  // The run's bytes not written yet, and a byte read and not yet in it, go
  // first, in their order.
  files_.addHeldBytes(std::string_view(chunk_.data() + chunkAdded_, chunkLength_ - chunkAdded_));
  chunkAdded_ = chunkLength_;
  std::string_view waiting = files_.runRest();
  // With rotation by size the held bytes fill the file to its size, then the
  // next file, as the handler would have written them.
  for (;;) {
    std::uint64_t limit = files_.roomBeforeRotation();
    if (limit == 0) {
      files_.rotateAtEnd();
      limit = files_.roomBeforeRotation();
      if (limit == 0) limit = UINT64_MAX;  // the rotation failed: the rest stays under NAME
    }
    const std::uint64_t from = files_.captureLength();
    const ChannelTable::HeldBytes moved =
        parts_.channels.moveHeldBytes(kPortChannel, kCaptureChannel, waiting, limit);
    if (moved.written > 0) files_.markWrittenSince(from);
    const std::uint64_t taken = moved.written + moved.dropped;
    waiting.remove_prefix(static_cast<std::size_t>(std::min<std::uint64_t>(taken, waiting.size())));
    files_.endRun();
    heldAtEnd_.written += moved.written;
    heldAtEnd_.dropped += moved.dropped;
    if (taken < limit) return;
  }
}

void CaptureProgram::closeAllChannels() {
  parts_.channels.closeAllChannels();
  files_.closed();
}

void CaptureProgram::closeAllChannelsAtEnd() {
  parts_.channels.closeAllChannelsAtEnd();
  files_.closed();
}

// A capture target that cannot take a byte now (a FIFO whose reader stalls, a
// terminal on hold) is waited for in the event loop like the pause waits: a
// step boundary before each turn, where F1 is noted, while the line goes on
// being read into the ring as room allows and signals are acted on.  False
// gives the write up: F1 asked for the end, taken once the write returns.
bool CaptureProgram::waitForRoom(int fd) {
  bool ready = false;
  EventLoop& loop = parts_.loop;
  const EventLoop::WatchId watch = loop.watch(fd, POLLOUT, [&ready](short) { ready = true; });
  struct Unwatch {
    EventLoop& loop;
    EventLoop::WatchId watch;
    ~Unwatch() { loop.unwatch(watch); }
  } unwatch{loop, watch};
  while (!endRequested_ && runSteps([&ready] { return !ready; }) && !endRequested_) waitForRoomInTarget(loop);
  return !endRequested_;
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
  chunkLength_ = chunkAdded_ = 0;
  parts_.errorTrap.reset();
  parts_.traps.resetTraps();
}

void CaptureProgram::passFromResetStep() {
  ++pass_;
  passBytes_ = 0;
  passCapturing_ = false;
  runSteps([this] {
    // A commit that failed when the error handler closed the capture file is
    // raised here, so that it goes through the error handler like any failure.
    closeAllChannels();
    tellTrapsThePortRead();
    parts_.channels.raiseCloseFailure();
    reset();
  });
  armTraps();
  dialogue();
  captureSetUp();
  runSteps([this] { printLine(kSeparator); });
  idleLoop();
}

// The step lists below are written one step a line, in the order they are
// taken; the formatter would pack them.
// clang-format off

void CaptureProgram::armTraps() {
  EventTraps& traps = parts_.traps;
  runSteps([&] { traps.setTrapHandler(keyEvent(kQuitKey), [this] { quitHandler(); }); },
           [&] { traps.trapOn(keyEvent(kQuitKey)); },
           [&] { traps.setTrapHandler(serialPortEvent(kPort), [this] { receptionHandler(); }); },
           [&] { traps.trapOn(serialPortEvent(kPort)); },
           [&] { parts_.errorTrap.setErrorTrap(); });
}

void CaptureProgram::dialogue() {
  using enum AnswerRule;
  Console& console = parts_.console;
  const GivenAnswers& given = answers_;
  runSteps([&] { console.clearScreen(); },
           [&] { console.newLine(); },
           [&] { console.newLine(); },
           [&] { printLine(texts::title); },
           [&] { printLine(texts::quitHint); },
           [&] { console.newLine(); },
           [&] { console.newLine(); },
           [&] { assignString(defaultFileName_, texts::defaultFileName); },
           [&] { assignString(defaultPortSettings_, texts::defaultPortSettings); },
           [&] { console.moveCursor(10, 55); },
           [&] { printDefaultHint(defaultFileName_); },
           [&] { console.moveCursor(11, 55); },
           [&] { printDefaultHint(defaultPortSettings_); },
           [&] { console.moveCursor(10, 1); },
           [&] { takeAnswer(fileName_, texts::fileNamePrompt, given.fileName, FirstField); },
           [&] { takeDefaultIfEmpty(fileName_, defaultFileName_, 10); },
           [&] { console.moveCursor(11, 1); },
           // The settings answer keeps its commas, so that "COM1:4800,n,8,1" can be typed.
           [&] { takeAnswer(portSettings_, texts::settingsPrompt, given.portSettings, WholeLine); },
           [&] { takeDefaultIfEmpty(portSettings_, defaultPortSettings_, 11); });
}

// An empty answer takes the default, shown on the answer's row where the
// answer would have been typed; each of these is a step of its own.
void CaptureProgram::takeDefaultIfEmpty(ByteString& answer, const ByteString& fallback, int row) {
  if (compareStrings(answer, texts::emptyText) != 0) return;
  runSteps([&] { assignString(answer, std::string_view(fallback)); },
           [&] { parts_.console.moveCursor(row, 35); },
           [&] { printLine(answer); });
}

// clang-format on

void CaptureProgram::printLine(std::string_view item) {
  parts_.console.printItem(item);
  parts_.console.newLine();
}

void CaptureProgram::printDefaultHint(std::string_view fallback) {
  Console& console = parts_.console;
  console.printItem(texts::hintOpening);
  console.printItem(fallback);
  console.printItem(texts::hintClosing);
  console.newLine();
}

// The answer typed at the prompt, or the one given on the command line typed
// there in its place.
void CaptureProgram::takeAnswer(ByteString& answer, std::string_view prompt,
                                const std::optional<std::string>& given, AnswerRule rule) {
  Console& console = parts_.console;
  if (!given) {
    assignString(answer, promptedInput(console.screen(), console, prompt, rule));
    return;
  }
  TypedAnswer typed(console, *given);
  assignString(answer, promptedInput(console.screen(), typed, prompt, rule));
}

void CaptureProgram::captureSetUp() {
  ChannelTable& channels = parts_.channels;
  runSteps(
      [&] {
        channels.openChannel("A", kCaptureChannel, fileName_, 128);
        files_.opened(std::string(fileName_));
      },
      [&] {
        // The port is opened with no modem line required, so the open never waits
        // on the event loop and nothing is read before the binding below: a byte
        // that arrives now waits in the kernel and is captured after the binding.
        channels.openChannel("I", kPortChannel, portChannelName(portSettings_), 1);
        tellTrapsThePortRead();
      },
      [&] {
        checkFilesApart();
        channels.beginFieldBinding(kPortChannel);
        channels.bindField(1, receivedByte_);
        journalCapture();
      });
}

// Once the pass has its files and its line open, before the first byte: a
// journal or timing file that is the capture file or the line ends the run.
void CaptureProgram::checkFilesApart() {
  std::vector<OpenedFile> opened;
  const auto addOpen = [&](std::string role, std::string path, int fd) {
    struct stat about {};
    if (fd >= 0 && ::fstat(fd, &about) == 0) opened.push_back({std::move(role), std::move(path), about});
  };
  const ChannelEntry* file = parts_.channels.lookup(kCaptureChannel);
  if (file != nullptr && file->deviceCode == DeviceCode::DiskFile) {
    addOpen("the capture file", std::string(fileName_), file->disk.osHandle.get());
  }
  if (auto timing = files_.timingFileHeld()) addOpen("the timing file", timing->first, timing->second);
  if (parts_.journal != nullptr) {
    for (const auto& [path, fd] : parts_.journal->files()) addOpen("the journal", path, fd);
  }
  const ChannelEntry* port = parts_.channels.lookup(kPortChannel);
  const int number = port != nullptr ? serialPortNumber(port->deviceCode) : 0;
  const std::string device = parts_.devicePathOf && number != 0 ? parts_.devicePathOf(number) : "";
  struct stat line {};
  if (!device.empty() && ::stat(device.c_str(), &line) == 0 && S_ISCHR(line.st_mode)) {
    opened.push_back({"the device of the line", device, line});
  }
  if (auto clash = clashOf(opened)) throw SinkClash(*clash);
}

void CaptureProgram::journalCapture() {
  if (parts_.journal == nullptr) return;
  const ChannelEntry* port = parts_.channels.lookup(kPortChannel);
  const int number = port != nullptr ? serialPortNumber(port->deviceCode) : 0;
  HeldCaptureLine held{number,
                       parts_.devicePathOf && number != 0 ? parts_.devicePathOf(number) : "",
                       parts_.hupclOf && number != 0 ? parts_.hupclOf(number) : std::nullopt,
                       runLineErrors_,
                       passAfterReturn_,
                       std::nullopt};
  // Where this pass's bytes begin in the capture file.
  const ChannelEntry* file = parts_.channels.lookup(kCaptureChannel);
  if (file != nullptr && file->deviceCode == DeviceCode::DiskFile) held.offset = file->disk.fileLength;
  heldCaptureLine_ = std::move(held);
  if (quiet_) quiet_->start();
  passCapturing_ = true;
  const NetworkLineNote network =
      parts_.networkLineOf && number != 0 ? parts_.networkLineOf(number) : NetworkLineNote{};
  // A console server's late answers do not hold capture back, only this line.
  if (network.whenSettled) {
    network.whenSettled([this] { writeCaptureLine(); });
  } else {
    writeCaptureLine();
  }
}

void CaptureProgram::writeCaptureLine() {
  if (!heldCaptureLine_ || parts_.journal == nullptr) return;
  const HeldCaptureLine held = std::move(*heldCaptureLine_);
  heldCaptureLine_.reset();
  const NetworkLineNote network =
      parts_.networkLineOf && held.port != 0 ? parts_.networkLineOf(held.port) : NetworkLineNote{};
  JournalLine line =
      captureEvent(pass_, fileName_, portSettings_, held.device, network.address, network.unanswered);
  if (!held.device.empty()) addDeviceFields(line, identifyDevice(held.device));
  if (held.hupcl) line.field("hupcl", *held.hupcl ? "on" : "off");
  addLineErrorFields(line, "run", held.runErrors);
  if (held.afterReturn) line.field("reason", "device-returned");
  if (held.offset) line.field("offset", *held.offset);
  // After a failure of the capture file while capturing, a pass that opens
  // but fails again at its first byte (a full disk) is one more try of that
  // failure: its capture line is held until the pass captures, or dropped
  // with the try it folds into.  A line's return, or a failure at the open
  // that has gone, is journalled at once, bytes or not.
  if (folding_.folding("file") && failedWhileCapturing_) {
    captureLineAwaitingByte_ = std::move(line);
    return;
  }
  if (auto folded = folding_.onRecovery()) journalErrorReport(*folded);
  parts_.journal->write(line);
}

void CaptureProgram::writeCaptureLineAwaitingByte() {
  if (!captureLineAwaitingByte_) return;
  if (auto folded = folding_.onRecovery()) journalErrorReport(*folded);
  captureLineAwaitingByte_->restamp();
  parts_.journal->write(*captureLineAwaitingByte_);
  captureLineAwaitingByte_.reset();
}

// What failed, as the error trap recorded it when the error was raised.
ErrorReport CaptureProgram::currentErrorReport() {
  const ErrorTrap& trap = parts_.errorTrap;
  ErrorReport report;
  report.pass = pass_;
  report.code = trap.currentCode();
  report.osErrno = trap.currentErrno();
  report.bytes = passBytes_;
  if (trap.failedChannel() == kPortChannel) {
    report.what = "line";
    const int port = serialPortNumber(ChannelTable::deviceOfName(portSettings_));
    if (parts_.devicePathOf && port != 0) report.path = parts_.devicePathOf(port);
  } else if (trap.failedChannel() == kCaptureChannel) {
    report.what = "file";
    report.path = fileName_;
  }
  if (passLineErrors_ != LineErrorTally{}) report.lineErrors = passLineErrors_;
  return report;
}

void CaptureProgram::takeLineErrors() {
  const LineErrorTally taken = parts_.takeLineErrors ? parts_.takeLineErrors() : LineErrorTally{};
  if (lineErrorsPass_ != pass_) passLineErrors_ = LineErrorTally{};
  lineErrorsPass_ = pass_;
  passLineErrors_ += taken;
  runLineErrors_ += taken;
}

void CaptureProgram::journalErrorReport(const ErrorReport& report) const {
  parts_.journal->write(errorEvent(report));
}

void CaptureProgram::journalError() {
  if (parts_.journal == nullptr) return;
  writeCaptureLine();  // with what is unanswered now
  const ErrorReport failure = currentErrorReport();
  failedWhileCapturing_ = passCapturing_;
  if (folding_.repeats(failure)) captureLineAwaitingByte_.reset();
  writeCaptureLineAwaitingByte();
  for (const ErrorReport& report : folding_.onFailure(failure, parts_.now())) {
    journalErrorReport(report);
  }
}

void CaptureProgram::journalFoldedFailures() {
  if (parts_.journal == nullptr) return;
  writeCaptureLine();
  writeCaptureLineAwaitingByte();
  if (auto folded = folding_.onRecovery()) journalErrorReport(*folded);
}

void CaptureProgram::idleLoop() {
  Console& console = parts_.console;
  for (;;) {
    runSteps(
        [&] {
          if (console.cursorRow() == 23) runSteps([&] { console.moveCursor(13, 1); });
        },
        [&] { files_.followMovedFile(); },
        [&] {
          // Nothing to do until an event comes: sleep in the event loop.
          if (!parts_.traps.eventsWaiting()) sleepUntilAnEvent(parts_.loop);
        });
  }
}

// The handler's steps are those of one byte at a time, taken for all the
// bytes of one read at once, as the ring fills again from the read-ahead
// (their records read in one go, the last in receivedByte): a run of steps
// per read, not per byte nor per ring's worth.  The
// bytes join the run, which reaches the file in one write before the
// handler returns to the loop (which may sleep), before any failure is
// raised out of it, and where the file rotates.
void CaptureProgram::receptionHandler() {
  ChannelTable& channels = parts_.channels;
  try {
    while (runSteps([&] { return !channels.atEnd(kPortChannel); }, [&] { readChunk(); },
                    [&] { addChunkToRun(); }, [&] { echoChunk(); })) {
    }
    runSteps([&] { flushRun(); }, kReturnStep);
  } catch (const RaisedError&) {
    // The bytes before a line error, an overflow or a hang-up are in the
    // file before it is raised (a failing write raises its own instead).
    flushRun();
    throw;
  }
}

void CaptureProgram::readChunk() {
  ChannelTable& channels = parts_.channels;
  chunkLength_ = chunkAdded_ = 0;
  chunkLength_ = channels.readRecords(kPortChannel, chunk_);
  byteReadStart_ = channels.readStartOfLastRecord(kPortChannel);
}

// The bytes are in flight from their read until they are in the run: an end
// taken meanwhile (at the boundary before this step, or a signal during a
// wait for a target that can stall) writes them after the run's bytes,
// before the ring's.
void CaptureProgram::addChunkToRun() {
  // Without the binding receivedByte shows nothing, and nothing is written.
  if (receivedByte_.value().empty()) chunkAdded_ = chunkLength_;
  if (chunkAdded_ == chunkLength_) return;
  try {
    files_.beforeByte(byteReadStart_);
    files_.addBytes(std::string_view(chunk_.data(), chunkLength_), chunkAdded_);
  } catch (const RaisedError&) {
    chunkAdded_ = chunkLength_;  // the restart drops them with the ring
    throw;
  }
}

void CaptureProgram::echoChunk() {
  codeOfFirstCharacter(receivedByte_.value());  // 5 without the binding
  // Nothing is drawn: the break test the echo would make is all that is left.
  if (!parts_.console.drawn()) return parts_.console.endOnBreakRequest();
  for (std::size_t i = 0; i < chunkLength_; ++i) {
    const int code = static_cast<unsigned char>(chunk_[i]);
    if (code > 31 && code < 127) parts_.console.printItem(std::string_view(&chunk_[i], 1));
  }
}

void CaptureProgram::flushRun() { files_.flushRun(); }

// The one write of a run's bytes.  While it is under way (its wait for room
// runs step boundaries) the channel it writes must stay: an end asked for
// meanwhile waits until it has returned.  A write given up for the end
// leaves the rest to the end's writing.
bool CaptureProgram::writeToCaptureFile(std::string_view bytes, std::size_t& taken) {
  struct UnderWay {
    int& writes;
    explicit UnderWay(int& count) : writes(++count) {}
    ~UnderWay() { --writes; }
  } underWay(writesUnderWay_);
  // What the file took counts as captured however the write leaves.
  bool whole = false;
  try {
    whole = parts_.channels.writeString(kCaptureChannel, bytes, &taken);
  } catch (...) {
    countCaptured(taken);
    throw;
  }
  // The pass's capture line, held while a failure of the capture file was
  // counted, is written once bytes reach the file again.
  if (!whole && taken == 0) return false;
  if (captureLineAwaitingByte_ && parts_.journal != nullptr) writeCaptureLineAwaitingByte();
  // A line that comes back is active from the run's first byte: the
  // journal's line counts the bytes up to that one.
  const std::size_t first = std::min<std::size_t>(taken, 1);
  countCaptured(first);
  if (first > 0 && quiet_) quiet_->onBytes();
  countCaptured(taken - first);
  return whole;
}

void CaptureProgram::countCaptured(std::size_t bytes) noexcept {
  if (bytes == 0) return;
  passBytes_ += bytes;
  bytesCaptured_ += bytes;
  if (parts_.bytesWritten) parts_.bytesWritten(bytes);
}

void CaptureProgram::quitHandler() {
  runSteps([this] { endRequested_ = true; });
}

void CaptureProgram::endSteps() {
  if (quiet_) quiet_->stop();
  runSteps(
      [this] {
        // Bytes already taken off the line are the capture's too.
        writeHeldBytes();
        closeAllChannelsAtEnd();
        tellTrapsThePortRead();
        parts_.channels.raiseCloseFailure();
      },
      [] { endProgram(); });
}

void CaptureProgram::showMessage(std::string_view message) {
  runSteps([&] {
    Console& console = parts_.console;
    ByteString bell = oneCharacterString(7);
    console.printItem(bell);
    printLine(message);
  });
}

void CaptureProgram::errorHandler() {
  if (quiet_) quiet_->stop();  // the line is down until the next pass is up
  takeLineErrors();
  // Recorded at once, so that a journal being watched shows the failure
  // when it happens rather than after the pause; the line the failure cut
  // short is matched now too.
  journalError();
  files_.endLine();
  // Watched from the failure on, so that a device back during the message
  // is not missed; released when the handler ends, however it ends.
  std::optional<DeviceWatch> watch;
  std::optional<ServerReturn> server;
  watchForReturn(parts_.errorTrap.currentCode(), watch, server);
  ErrorCode code = err::None;
  runSteps(
      [&] {
        parts_.console.moveCursor(6, 1);
        code = parts_.errorTrap.currentCode();
      },
      [&] {
        if (code == err::DeviceIoError) showMessage(texts::lineMessage);
      },
      [&] {
        if (code == err::DiskNotReady) showMessage(texts::driveMessage);
      },
      [&] {
        if (code == err::BadFileName) showMessage(texts::fileNameMessage);
      },
      [&] { pause(watch ? &*watch : nullptr, server ? &*server : nullptr); },
      [&] {
        closeAllChannels();
        tellTrapsThePortRead();
      },
      [&] {
        if (!parts_.errorTrap.continueAt()) fatalReport();
      });
}

// The pause sleeps through the ticks in which no event waits: a device that
// stays away costs one wake-up per pass, not one per tick.  A device that
// comes back ends it at the next boundary.
void CaptureProgram::pause(const DeviceWatch* watch, const ServerReturn* server) {
  auto returned = [watch, server] {
    return (watch != nullptr && watch->returned()) || (server != nullptr && server->returned());
  };
  timedWait(
      kPauseSeconds, parts_.ticks, [this] { boundary(); },
      [this, returned] { return parts_.traps.eventsWaiting() || returned(); }, returned);
  passAfterReturn_ = returned();
}

void CaptureProgram::watchForReturn(ErrorCode code, std::optional<DeviceWatch>& watch,
                                    std::optional<ServerReturn>& server) {
  passAfterReturn_ = false;
  if (!parts_.takeLineFailure) return;
  const std::optional<FailedLine> failed = parts_.takeLineFailure();
  // Without --line the dialogue waits for a person anyway.
  if (!answers_.portSettings || !failed) return;
  if (namesNetworkLine(failed->path)) {
    const int port = failed->port;
    if (awaitsServerReturn(code, failed->failure) && parts_.watchServerReturn &&
        parts_.watchServerReturn(port)) {
      server.emplace([this, port] { return parts_.serverReturned(port); },
                     [this, port] { parts_.stopServerWatch(port); });
    }
    return;
  }
  const std::optional<ReturnSign> sign = returnSignFor(code, failed->failure);
  if (!sign) return;
  watch.emplace(parts_.watches, failed->path, *sign);
  if (watch->available()) return;
  if (!watchUnavailableTold_ && parts_.journal != nullptr) {
    parts_.journal->write(watchUnavailableEvent("line", failed->path, watch->error()));
  }
  watchUnavailableTold_ = true;
  watch.reset();
}

void CaptureProgram::fatalReport() {
  parts_.console.screen().writeBytes(parts_.errorTrap.fatalReport());
  endProgram(EndReason::Fatal);
}

}  // namespace sorvel
