#pragma once
// The capture program's own steps: the main line (reset, arming, dialogue,
// capture set-up, idle loop) and its three handlers.  Each is a list of
// steps taken by runSteps, which puts a step boundary before every one; a
// raised error abandons the step and continues in the error handler; a
// restart loops back to the reset step, never recursing.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "capture/capture_files.h"
#include "capture/device_return.h"
#include "capture/journal.h"
#include "capture/quiet_watch.h"
#include "capture/repeat_folding.h"
#include "capture/sink_clash.h"
#include "channels/channel_table.h"
#include "channels/field_string.h"
#include "console/console.h"
#include "events/device_watch.h"
#include "events/error_trap.h"
#include "events/event_loop.h"
#include "events/inotify_hub.h"
#include "events/strings.h"
#include "events/ticks.h"
#include "events/traps.h"
#include "platform/clock.h"

namespace sorvel {

struct NetworkLineNote {
  std::string address;
  std::string unanswered;
  // Set while the server may still answer: calls its argument once
  // `unanswered` is final.
  std::function<void(std::function<void()>)> whenSettled = {};
};

class CaptureProgram {
 public:
  struct Parts {
    Console& console;
    EventTraps& traps;
    ErrorTrap& errorTrap;
    ChannelTable& channels;
    TickSource& ticks;
    EventLoop& loop;
    // The run's inotify instance: the capture file's watch and the wait for
    // a device's return share it.
    InotifyHub& watches;
    // Where each pass's capture and failure are recorded; none when null.
    Journal* journal = nullptr;
    // The device a port opens, for the journal.
    std::function<std::string(int port)> devicePathOf = {};
    // The clock the journal's folding of repeated failures reads.
    std::function<TimePoint()> now = [] { return Clock::now(); };
    // --quiet-after: how long a line that is up may send nothing before the
    // journal says it went quiet; none when not given.
    std::optional<Duration> quietAfter = std::nullopt;
    // For a port on a console server: the address connected to and the
    // settings the server left unanswered, for the journal.
    std::function<NetworkLineNote(int port)> networkLineOf = {};
    // The line that failed last and why, taken (and forgotten) by the error
    // handler; none when no line failed since.
    std::function<std::optional<FailedLine>()> takeLineFailure = {};
    // The line errors the ports met since last asked, taken (and forgotten).
    std::function<LineErrorTally()> takeLineErrors = {};
    // Whether the device of a local line had HUPCL set when the run first
    // found it (an open then raised DTR and RTS); nullopt when unknown.
    std::function<std::optional<bool>(int port)> hupclOf = {};
    // Starts the return probe of the console server behind `port`, whose
    // line is down; false when it cannot (no address known).  While it runs,
    // serverReturned says whether the server accepted; stopServerWatch ends it.
    std::function<bool(int port)> watchServerReturn = {};
    std::function<bool(int port)> serverReturned = {};
    std::function<void(int port)> stopServerWatch = {};
    // Told of every run of bytes written to the capture file (the metrics
    // count them); none when empty.
    std::function<void(std::uint64_t count)> bytesWritten = {};
  };
  // Answers given on the command line: each is typed at its prompt on every
  // pass, the first and every one after a restart.  Questions without one
  // are asked.
  struct GivenAnswers {
    std::optional<std::string> fileName;
    std::optional<std::string> portSettings;
  };
  explicit CaptureProgram(Parts parts, GivenAnswers answers = {}, CaptureFileOptions files = {});

  // Runs until the program ends: endProgram throws ProgramEnd out of here.
  [[noreturn]] void run();

  // At every end of the program, before the channels close: the bytes of
  // the reception handler's run not yet written, then those the receive
  // ring holds, go to the capture file, in order, none waiting for a target
  // that cannot take them at once.  Safe to call more than once; the counts
  // add up.
  void writeHeldBytes() noexcept;
  // What the end's writing of the held bytes did: bytes written to the
  // capture file and bytes dropped (the target could not take them).
  const ChannelTable::HeldBytes& heldBytesAtEnd() const { return heldAtEnd_; }
  // The end's close of every channel, the capture file's timing file with it.
  void closeAllChannelsAtEnd();
  // For the end of the run, before its last line: the tries of a failure
  // still folded go to the journal.
  void journalFoldedFailures();
  // For waits inside an open that run the event loop (a console server's
  // connect and answers): a step boundary, where F1 and the other events are
  // taken; the end may be taken from inside it (ProgramEnd is thrown).
  void boundaryInWait() { boundary(); }

  // Rotates the capture file now, when it holds bytes; journalled with
  // `reason`.  In a step: a failure is the capture file's.
  void rotateNow(std::string_view reason) { files_.rotateNow(reason); }
  // The program's own archives' bytes on disk (all their files).
  std::uint64_t archiveBytes() const { return files_.archiveBytes(); }

  // The program's variables, visible for tests.
  const ByteString& fileName() const { return fileName_; }
  const ByteString& portSettings() const { return portSettings_; }
  std::uint64_t restarts() const { return restarts_; }
  // Passes of the main line so far, counted from 1; a pass that failed
  // before it captured counts too.
  std::uint64_t pass() const { return pass_; }
  // Bytes written to the capture file in this pass, and over the whole run.
  std::uint64_t passBytes() const { return passBytes_; }
  std::uint64_t bytesCaptured() const { return bytesCaptured_; }
  // Each --mark's name and how many lines it matched over the run (for the
  // metrics file).
  std::vector<std::pair<std::string, std::uint64_t>> markCounts() const { return files_.markCounts(); }
  // The line errors of the latest pass and of the whole run, as far as the
  // last pass end (a failure, or the end's own call) took them.
  const LineErrorTally& passLineErrors() const { return passLineErrors_; }
  const LineErrorTally& runLineErrors() const { return runLineErrors_; }
  // Where a pass ends (its failure, the end of the run): the line errors
  // met since they were last taken go to the pass's and the run's counts.
  void takeLineErrors();

 private:
  // A step boundary: the traps' handlers run, then an end they asked for is
  // taken, unless a write is still under way (see takeRequestedEnd).
  void boundary();
  void takeRequestedEnd();
  void tellTrapsThePortRead();
  // Takes the steps in order, each after a step boundary; a step returning
  // false ends the list there.  True when every step ran to its end.
  template <typename... Step>
  bool runSteps(Step&&... step);
  template <typename Step>
  bool stepAfterBoundary(Step& step);
  void reset();
  [[noreturn]] void passFromResetStep();
  void armTraps();
  void dialogue();
  void takeAnswer(ByteString& answer, std::string_view prompt, const std::optional<std::string>& given,
                  AnswerRule rule);
  void takeDefaultIfEmpty(ByteString& answer, const ByteString& fallback, int row);
  void printLine(std::string_view item);
  void printDefaultHint(std::string_view fallback);
  void checkFilesApart();
  void journalCapture();
  // The pass's capture line, once a console server's answers are settled.
  void writeCaptureLine();
  // The pass's capture line held while a failure is folded, and the folded
  // count before it, once the pass has captured.
  void writeCaptureLineAwaitingByte();
  void journalError();
  void journalErrorReport(const ErrorReport& report) const;
  ErrorReport currentErrorReport();
  void captureSetUp();
  [[noreturn]] void idleLoop();
  void errorHandler();
  // A wait for the failed line's device to come back, when the answers are
  // given and the failure says it went away or is not yet usable.
  void watchForReturn(ErrorCode code, std::optional<DeviceWatch>& watch, std::optional<ServerReturn>& server);
  void pause(const DeviceWatch* watch, const ServerReturn* server);
  void receptionHandler();
  // Asks for the end (F1): a note, taken at the first boundary outside a
  // write, where the end's steps run and endProgram throws ProgramEnd.
  void quitHandler();
  void endSteps();
  void showMessage(std::string_view message);
  [[noreturn]] void fatalReport();
  bool waitForRoom(int fd);
  void closeAllChannels();
  void readChunk();
  void addChunkToRun();
  void echoChunk();
  // The run's bytes to the capture file: the single point where received
  // bytes reach it (CaptureFiles::flushRun writes through writeToCaptureFile).
  void flushRun();
  bool writeToCaptureFile(std::string_view bytes, std::size_t& taken);
  void countCaptured(std::size_t bytes) noexcept;

  Parts parts_;
  GivenAnswers answers_;
  ByteString defaultFileName_;
  ByteString defaultPortSettings_;
  ByteString fileName_;
  ByteString portSettings_;
  FieldString receivedByte_;
  std::uint64_t restarts_ = 0;
  std::uint64_t pass_ = 0;
  std::uint64_t passBytes_ = 0;
  std::uint64_t bytesCaptured_ = 0;
  LineErrorTally passLineErrors_;
  LineErrorTally runLineErrors_;
  std::uint64_t lineErrorsPass_ = 0;  // the pass passLineErrors_ counts
  ChannelTable::HeldBytes heldAtEnd_;
  // The bytes of one read taken from the ring at once; those from
  // chunkAdded_ on are in flight until they are in the run.
  std::array<char, CaptureFiles::kHeldRoom> chunk_;  // not zero-filled, as the run
  std::size_t chunkLength_ = 0;
  std::size_t chunkAdded_ = 0;
  std::optional<ReadTime> byteReadStart_;
  CaptureFiles files_;
  // F1 was taken and the end waits for the write under way to return.
  bool endRequested_ = false;
  bool ending_ = false;  // the end's steps are running
  // Writes to the capture target under way (the wait for room inside one
  // runs step boundaries): while one is, the channel it writes must stay.
  int writesUnderWay_ = 0;
  RepeatFolding folding_;
  std::optional<JournalLine> captureLineAwaitingByte_;
  bool passCapturing_ = false;         // this pass has reached its capture
  bool failedWhileCapturing_ = false;  // the latest failure came after its pass's capture line
  std::optional<QuietWatch> quiet_;    // with a journal and --quiet-after
  bool watchUnavailableTold_ = false;
  // The pause before this pass ended because the device came back.
  bool passAfterReturn_ = false;
  // This pass's capture line, held while a console server may still answer
  // settings (unanswered= is final then); written before anything later.
  struct HeldCaptureLine {
    int port;
    std::string device;
    std::optional<bool> hupcl;
    LineErrorTally runErrors;  // the run's, before this pass
    bool afterReturn;
    std::optional<std::uint64_t> offset;
  };
  std::optional<HeldCaptureLine> heldCaptureLine_;
};

}  // namespace sorvel
