#pragma once
// The journal of events: one logfmt line per event (a UTC time stamp, then
// key=value fields), each handed to the kernel with one write(2), to a file
// appended to and/or to standard error, so that a capture left alone for days
// tells afterwards when it ran, why it stopped and how much each pass took.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/command_line.h"
#include "events/errors.h"
#include "platform/fd.h"

namespace sorvel {

// "2026-12-25T01:02:03.456Z": UTC, milliseconds.
std::string journalTimestamp(std::chrono::system_clock::time_point when);

// A logfmt value: bare when it holds only printable bytes other than blank,
// '"' and '='; otherwise in double quotes with \" \\ \n \r \t and \xHH for
// the other control bytes.  Bytes above 127 pass as they are (UTF-8 names).
std::string logfmtValue(std::string_view value);

// One line being built: the time stamp and event=NAME come first.
class JournalLine {
 public:
  explicit JournalLine(std::string_view event,
                       std::chrono::system_clock::time_point when = std::chrono::system_clock::now());
  JournalLine& field(std::string_view key, std::string_view value);
  JournalLine& field(std::string_view key, const char* value) { return field(key, std::string_view(value)); }
  JournalLine& field(std::string_view key, std::uint64_t value);
  // The whole line with its new line.
  std::string text() const { return text_ + '\n'; }

 private:
  std::string text_;
};

// The events of a run.
JournalLine startEvent(const CommandLine& options, std::string_view version, long pid);
JournalLine captureEvent(std::uint64_t pass, std::string_view file, std::string_view line,
                         std::string_view device);
JournalLine errorEvent(std::uint64_t pass, ErrorCode code, std::uint64_t bytes);
// The capture file became the archive `file`, holding `bytes`.
JournalLine rotateEvent(std::string_view file, std::uint64_t bytes);
// The capture file was renamed or deleted under the program; capture goes on
// at `file` in a new one.
JournalLine reopenEvent(std::string_view reason, std::string_view file);
// The timing file `path` could not be written (errno by its name).
JournalLine timingLostEvent(std::string_view path, std::string_view errnoName);

struct EndRecord {
  EndReason reason = EndReason::Quit;
  std::uint64_t bytes = 0;  // written to the capture file over the whole run
  // Bytes the receive ring held at the end that could not be written, once
  // the end flushes the ring; absent until then.
  std::optional<std::uint64_t> dropped{};
  // For a fatal end: the code and location of the fatal report.
  ErrorCode fatalCode = err::None;
  ErrorLocation fatalLocation = 0;
};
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
  // (journald) is sent to without waiting.
  void addStandardError();
  bool empty() const { return sinks_.empty(); }

  // One write(2) per sink.  A failed write is counted, never retried and
  // never waited for; the next write that succeeds is preceded by one line
  // saying how many were lost.
  void write(const JournalLine& line);
  // Commits the journal files (fdatasync); for the end of the run.
  void commit() noexcept;

 private:
  struct Sink {
    UniqueFd owned;
    int fd = -1;
    bool isFile = false;
    bool isSocket = false;
    std::uint64_t lost = 0;
    int lostErrno = 0;
  };
  static bool put(const Sink& sink, const std::string& text);
  static void writeTo(Sink& sink, const std::string& text);

  std::vector<Sink> sinks_;
};

}  // namespace sorvel
