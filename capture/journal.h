#pragma once
// The journal of events: one logfmt line per event (ts=, the UTC time stamp,
// first, then event= and the other key=value fields), each handed to the
// kernel with one write(2), to a file appended to and/or to standard error,
// so that a capture left alone for days tells afterwards, to a person or a
// log tool, when it ran, why it stopped and how much each pass took.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture/command_line.h"
#include "capture/journal_writer.h"
#include "events/errors.h"
#include "formats/journal_line.h"
#include "platform/fd.h"
#include "serial/line_marks.h"

namespace sorvel {

// One line being built: ts=TIME and event=NAME come first.
class JournalLine {
 public:
  explicit JournalLine(std::string_view event,
                       std::chrono::system_clock::time_point when = std::chrono::system_clock::now());
  JournalLine& field(std::string_view key, std::string_view value);
  JournalLine& field(std::string_view key, const char* value) { return field(key, std::string_view(value)); }
  JournalLine& field(std::string_view key, std::uint64_t value);
  // The whole line with its new line.
  std::string text() const { return text_ + '\n'; }
  // For the journal's observers: the event's name and a field's value as
  // given (before logfmt quoting), nullopt when the line has no such key.
  const std::string& event() const { return event_; }
  std::optional<std::string_view> value(std::string_view key) const;
  // A line made earlier and held back takes the time it is written at, so
  // that the journal's times never go back.
  void restamp(std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

 private:
  std::string text_;
  std::string event_;
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Something kept beside the journal from the same events (the metrics
// file): it is handed every line the journal writes, in order.
class JournalObserver {
 public:
  virtual ~JournalObserver() = default;
  virtual void onJournalLine(const JournalLine& line) = 0;

 protected:
  JournalObserver() = default;
  JournalObserver(const JournalObserver&) = default;
  JournalObserver& operator=(const JournalObserver&) = default;
};

// The events of a run.
JournalLine startEvent(const CommandLine& options, std::string_view version, long pid);
// `address` and `unanswered` are a console server's line's: the address
// connected to and the settings the server did not answer; each is left out
// when empty.
JournalLine captureEvent(std::uint64_t pass, std::string_view file, std::string_view line,
                         std::string_view device, std::string_view address = {},
                         std::string_view unanswered = {});
JournalLine errorEvent(std::uint64_t pass, ErrorCode code, std::uint64_t bytes);
// A line matched the mark `name`: the file and offset of its first byte, and
// the line as sorvel-show shows it.
JournalLine markEvent(std::string_view name, std::string_view file, std::uint64_t offset,
                      std::string_view text);
// The capture file became the archive `file`, holding `bytes`; `reason` is
// what rotated it (size, daily, hourly...).
JournalLine rotateEvent(std::string_view file, std::uint64_t bytes, std::string_view reason = "size");
// --compress made the zstd file `file` of `bytes` plain bytes, `compressed` on disk.
JournalLine compressEvent(std::string_view file, std::uint64_t bytes, std::uint64_t compressed);
// The archive file `file` could not be compressed (errno by its name); it stays plain.
JournalLine compressFailedEvent(std::string_view file, int err);
// The capture file was renamed or deleted under the program; capture goes on
// at `file` in a new one.
JournalLine reopenEvent(std::string_view reason, std::string_view file);
// The timing file `path` could not be written (errno by its name).
JournalLine timingLostEvent(std::string_view path, int err);
// The timing file `path` found at open described bytes past the capture
// file's `size` (its last record at `offset`): it was another file's, and
// went to `movedTo` (the newest archive's, left without one by a kill
// between a rotation's renames) or, when empty, was emptied.
JournalLine timingStaleEvent(std::string_view path, std::uint64_t offset, std::uint64_t size,
                             std::string_view movedTo);

// The counts of line errors as fields PREFIX-breaks, PREFIX-framing,
// PREFIX-parity, PREFIX-overruns, PREFIX-overflows ("pass", "run").
void addLineErrorFields(JournalLine& line, std::string_view prefix, const LineErrorTally& errors);

// What failed in a pass, for event=error: what is "line", "file", "rotate"
// (a rotation refused for good, capture going on) or empty
// (a failure of neither), path the device or file, osErrno 0 when the
// failure had no errno (malformed settings); repeated, when given, is the
// number of tries folded into this line since the last one written.
struct ErrorReport {
  std::uint64_t pass = 0;
  ErrorCode code = err::None;
  std::string what{};
  std::string path{};
  int osErrno = 0;
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> repeated{};
  // The line errors of the failed pass (pass-*), when it saw any.
  std::optional<LineErrorTally> lineErrors{};
};
JournalLine errorEvent(const ErrorReport& report);

struct EndRecord {
  EndReason reason = EndReason::Quit;
  std::uint64_t bytes = 0;  // written to the capture file over the whole run
  // Bytes the receive ring held at the end that could not be written, once
  // the end flushes the ring; absent until then.
  std::optional<std::uint64_t> dropped{};
  // For a fatal end: the code and location of the fatal report.
  ErrorCode fatalCode = err::None;
  ErrorLocation fatalLocation = 0;
  // For an end on a signal from outside: its number (named SIGTERM...).
  int signal = 0;
  // For an end on a failure of the system: what failed, as its exception says.
  std::string message{};
  // The line errors of the last pass (pass-*) and of the whole run (run-*).
  std::optional<LineErrorTally> passLineErrors{};
  std::optional<LineErrorTally> runLineErrors{};
};

// "SIGTERM" for SIGTERM, "SIGRTMIN+3" for a real-time one.
std::string signalName(int signo);
JournalLine endEvent(const EndRecord& end);

class Journal {
 public:
  Journal() = default;
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Opens `path` for appending (created 0666 less the umask).  Throws
  // std::system_error naming the path when it cannot be opened.
  void addFile(const std::string& path);
  // Standard error, without ever blocking the program on it: a pipe, FIFO
  // or terminal gets a non-blocking descriptor of its own, a socket
  // (journald) is sent to without waiting.  Where no description of its own
  // can be had (a pipe or terminal of another user, after su or setpriv), a
  // pipe is written by splicing each line from a pipe of the journal's own,
  // which never waits, the program's controlling terminal is reopened as
  // /dev/tty, and any other terminal is written by a thread of its own.
  void addStandardError();
  // `fd`, whose write may block (a terminal stopped with Ctrl-S), written
  // by a thread of its own through a bounded queue; lines the queue has no
  // room for are lost and counted like any failed write.
  void addWrittenByThread(int fd, std::string path);
  // Every line written from now on is handed to `observer` as well, after
  // the sinks have it; the observer must outlive the journal's use.
  void addObserver(JournalObserver& observer) { observers_.push_back(&observer); }
  void removeObserver(const JournalObserver& observer) { std::erase(observers_, &observer); }
  // No sink and no observer: nothing would take a line.
  bool empty() const { return sinks_.empty() && observers_.empty(); }
  // The journal files (--events) as opened: path and descriptor, for the
  // check that no other file of the run is one of them.
  std::vector<std::pair<std::string, int>> files() const;

  // One write(2) per sink.  A failed write is counted, never retried and
  // never waited for; the next write that succeeds is preceded by one line
  // saying how many were lost (event=error what=journal lost=N), and a line
  // cut short is ended with its new line first.
  void write(const JournalLine& line);
  // Commits the journal files (fdatasync) and gives a sink's thread a short
  // bound to write what it holds; for the end of the run.
  void commit() noexcept;

 private:
  enum class Way : std::uint8_t { Write, Send, Splice, Thread };
  struct Sink {
    UniqueFd owned;
    int fd = -1;
    bool isFile = false;
    Way way = Way::Write;
    std::string path{};
    // Splice: the journal's own non-blocking pipe the lines pass through.
    UniqueFd spliceIn{};
    UniqueFd spliceOut{};
    // Thread: the writer of a descriptor that may block.
    std::unique_ptr<BlockingLineWriter> writer{};
    std::uint64_t lost = 0;
    int lostErrno = 0;
    bool cutShort = false;  // the last write put only part of its line
  };
  // The bytes of `text` the sink took (errno set when fewer).
  static std::size_t put(Sink& sink, const std::string& text);
  static void writeTo(Sink& sink, const std::string& text);
  static bool shareStandardError(Sink& sink, const struct stat& about);

  std::vector<Sink> sinks_;
  std::vector<JournalObserver*> observers_;
};

}  // namespace sorvel
