/*
 * Builds the journal's logfmt lines and delivers them to its sinks without waiting for a slow
 * reader. The event functions fill a JournalLine and return it; Journal::write passes its text to
 * the sinks in the order they were added, then the line itself to the observers. How a sink is
 * written is settled once, when it is added, and put() turns the four ways into one answer: the
 * bytes taken, with errno set when they fall short. writeTo() keeps a sink's loss state between
 * calls, so that a gap is reported ahead of the next line that gets through. commit() belongs
 * after the last write.
 */
#include "capture/journal.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "capture/error_meanings.h"
#include "platform/errno_name.h"

namespace sorvel {

namespace {

// O_NONBLOCK matters for a path that is not a regular file: opening a FIFO that has no reader
// fails with ENXIO instead of hanging, and a full one refuses a line rather than stall the
// capture.
constexpr int kAppendFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

struct ReasonName {
  EndReason reason;
  std::string_view name;
};

constexpr std::array<ReasonName, 5> kReasonNames{{
    {EndReason::Quit, "quit"},
    {EndReason::Break, "break"},
    {EndReason::Signal, "signal"},
    {EndReason::Fatal, "fatal"},
    {EndReason::Failure, "failure"},
}};

std::string_view reasonName(EndReason reason) {
  for (const ReasonName& row : kReasonNames) {
    if (row.reason == reason) return row.name;
  }
  // A reason without a row above still gives a word, so the end event keeps its reason field.
  return "unknown";
}

// What the journal's own failure report names standard error as.
constexpr std::string_view kStandardErrorPath = "stderr";

}  // namespace

std::string signalName(int signo) {
  // Real-time signals are handled first because sigabbrev_np has no names for them; with SIGRTMIN
  // at 34, signal 37 becomes SIGRTMIN+3.
  if (signo >= SIGRTMIN && signo <= SIGRTMAX) {
    return signo == SIGRTMIN ? "SIGRTMIN" : "SIGRTMIN+" + std::to_string(signo - SIGRTMIN);
  }
  const char* abbreviation = ::sigabbrev_np(signo);
  // The abbreviation comes without its prefix (TERM), and is null for an unknown number, which is
  // then written in decimal.
  return abbreviation != nullptr ? std::string("SIG") + abbreviation : std::to_string(signo);
}

// The stamp bypasses field(), so value("ts") finds nothing, while the event name can be looked up
// like any other field.
JournalLine::JournalLine(std::string_view event, std::chrono::system_clock::time_point when)
    : text_("ts=" + journalTimestamp(when)), event_(event) {
  field("event", event);
}

// The first field wins when a key was added twice. The view points into fields_, so adding another
// field may leave it dangling.
std::optional<std::string_view> JournalLine::value(std::string_view key) const {
  for (const auto& [name, given] : fields_) {
    if (name == key) return given;
  }
  return std::nullopt;
}

void JournalLine::restamp(std::chrono::system_clock::time_point when) {
  // The stamp ends at the first space; the fields behind it stay as they were quoted, and fields_
  // needs no change because it holds no ts.
  const std::size_t stampEnd = text_.find(' ');
  text_.replace(0, stampEnd, "ts=" + journalTimestamp(when));
}

JournalLine& JournalLine::field(std::string_view key, std::string_view value) {
  // Both copies are made here: a field added to just one of them would be missing from value() or
  // from the written line.
  fields_.emplace_back(key, value);
  appendLogfmtField(text_, key, value);
  return *this;
}

JournalLine& JournalLine::field(std::string_view key, std::uint64_t value) {
  // Going through the text overload lets value() find numbers too, as decimal digits: 42 is kept
  // as "42".
  return field(key, std::string_view(std::to_string(value)));
}

JournalLine startEvent(const CommandLine& options, std::string_view version, long pid) {
  JournalLine line("start");
  line.field("version", version).field("pid", static_cast<std::uint64_t>(pid));
  line.field("mode", options.noScreen ? "no-screen" : "screen");
  struct Given {
    std::string_view key;
    const std::optional<std::string>& value;
  };
  for (const Given& given : {Given{"file", options.fileName}, Given{"line", options.portSettings},
                             Given{"com1", options.com1Device}, Given{"com2", options.com2Device},
                             Given{"events", options.eventsFile}}) {
    // An option that was not given leaves no field, so a missing key differs from an answer given
    // as an empty string.
    if (given.value) line.field(given.key, *given.value);
  }
  return line;
}

JournalLine captureEvent(std::uint64_t pass, std::string_view file, std::string_view line,
                         std::string_view device, std::string_view address, std::string_view unanswered) {
  JournalLine event("capture");
  event.field("pass", pass).field("file", file).field("line", line).field("device", device);
  if (!address.empty()) event.field("address", address);
  if (!unanswered.empty()) event.field("unanswered", unanswered);
  return event;
}

JournalLine errorEvent(std::uint64_t pass, ErrorCode code, std::uint64_t bytes) {
  JournalLine event("error");
  event.field("pass", pass).field("code", std::uint64_t{code}).field("meaning", errorMeaning(code));
  event.field("bytes", bytes);
  return event;
}

JournalLine rotateEvent(std::string_view file, std::uint64_t bytes, std::string_view reason) {
  JournalLine event("rotate");
  event.field("file", file).field("bytes", bytes).field("reason", reason);
  return event;
}

JournalLine compressEvent(std::string_view file, std::uint64_t bytes, std::uint64_t compressed) {
  JournalLine event("compress");
  event.field("file", file).field("bytes", bytes).field("compressed", compressed);
  return event;
}

JournalLine compressFailedEvent(std::string_view file, int err) {
  JournalLine event("compress-failed");
  event.field("file", file).field("errno", errnoName(err));
  return event;
}

JournalLine markEvent(std::string_view name, std::string_view file, std::uint64_t offset,
                      std::string_view text) {
  JournalLine event("mark");
  event.field("name", name).field("file", file).field("offset", offset).field("text", text);
  return event;
}

JournalLine reopenEvent(std::string_view reason, std::string_view file) {
  JournalLine event("reopen");
  event.field("reason", reason).field("file", file);
  return event;
}

JournalLine timingStaleEvent(std::string_view path, std::uint64_t offset, std::uint64_t size,
                             std::string_view movedTo) {
  JournalLine event("timing-stale");
  event.field("path", path).field("offset", offset).field("size", size);
  if (!movedTo.empty()) event.field("moved", movedTo);
  return event;
}

JournalLine timingLostEvent(std::string_view path, int err) {
  JournalLine event("timing-lost");
  event.field("path", path).field("errno", errnoName(err));
  return event;
}

void addLineErrorFields(JournalLine& line, std::string_view prefix, const LineErrorTally& errors) {
  struct Key {
    LineErrorKind kind;
    std::string_view name;
  };
  static constexpr Key kKeys[] = {{LineErrorKind::Break, "-breaks"},
                                  {LineErrorKind::Framing, "-framing"},
                                  {LineErrorKind::Parity, "-parity"},
                                  {LineErrorKind::Overrun, "-overruns"},
                                  {LineErrorKind::Overflow, "-overflows"}};
  // Zero counts are written too, so the five keys of a prefix appear together; for "run" the first
  // is run-breaks.
  for (const Key& key : kKeys) line.field(std::string(prefix).append(key.name), errors.of(key.kind));
}

JournalLine errorEvent(const ErrorReport& report) {
  JournalLine event("error");
  event.field("pass", report.pass).field("code", std::uint64_t{report.code});
  event.field("meaning", errorMeaning(report.code));
  // The two go together: without a what, a path set in the report is not written.
  if (!report.what.empty()) event.field("what", report.what).field("path", report.path);
  if (report.osErrno != 0) event.field("errno", errnoName(report.osErrno));
  event.field("bytes", report.bytes);
  // Presence decides, not the value: a count of 0 that was set is still written.
  if (report.repeated) event.field("repeated", *report.repeated);
  if (report.lineErrors) addLineErrorFields(event, "pass", *report.lineErrors);
  return event;
}

JournalLine endEvent(const EndRecord& end) {
  JournalLine event("end");
  event.field("reason", reasonName(end.reason));
  // This goes by the number, not the reason, so a signal is named whatever reason stands beside
  // it.
  if (end.signal != 0) event.field("signal", signalName(end.signal));
  if (end.reason == EndReason::Fatal) {
    event.field("code", std::uint64_t{end.fatalCode}).field("meaning", errorMeaning(end.fatalCode));
    event.field("location", std::uint64_t{end.fatalLocation});
  }
  if (end.reason == EndReason::Failure) event.field("message", end.message);
  event.field("bytes", end.bytes);
  if (end.dropped) event.field("dropped", *end.dropped);
  if (end.passLineErrors) addLineErrorFields(event, "pass", *end.passLineErrors);
  if (end.runLineErrors) addLineErrorFields(event, "run", *end.runLineErrors);
  return event;
}

std::vector<std::pair<std::string, int>> Journal::files() const {
  std::vector<std::pair<std::string, int>> found;
  for (const Sink& sink : sinks_) {
    // Standard error redirected to a regular file is listed too, under the path "stderr".
    if (sink.isFile) found.emplace_back(sink.path, sink.fd);
  }
  return found;
}

void Journal::addFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), kAppendFlags, 0666));
  if (!fd) throw std::system_error(errno, std::generic_category(), path);
  struct stat about {};
  // A FIFO or device is still written to, but is neither listed by files() nor synced by commit().
  const bool regular = ::fstat(fd.get(), &about) == 0 && S_ISREG(about.st_mode);
  Sink sink;
  sink.fd = fd.get();
  sink.owned = std::move(fd);
  sink.isFile = regular;
  sink.path = path;
  sinks_.push_back(std::move(sink));
}

void Journal::addStandardError() {
  Sink sink;
  sink.fd = STDERR_FILENO;
  sink.path = kStandardErrorPath;
  struct stat about {};
  // With descriptor 2 closed there is nothing to write to, so no sink is added.
  if (::fstat(STDERR_FILENO, &about) != 0) return;
  if (S_ISREG(about.st_mode)) {
    sink.isFile = true;
  } else if (S_ISSOCK(about.st_mode)) {
    // A socket cannot be reopened through /proc as a pipe can, so it is kept from
    // shareStandardError().
    sink.way = Way::Send;
  } else if (!shareStandardError(sink, about)) {
    // O_NONBLOCK on a descriptor of our own: the shell or service manager
    // sharing fd 2 never sees it.
    UniqueFd own(::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (own) {
      sink.fd = own.get();
      sink.owned = std::move(own);
    }
  }
  sinks_.push_back(std::move(sink));
}

void Journal::addWrittenByThread(int fd, std::string path) {
  Sink sink;
  sink.fd = fd;
  sink.path = std::move(path);
  sink.writer = std::make_unique<BlockingLineWriter>(fd);
  sink.way = Way::Thread;
  sinks_.push_back(std::move(sink));
}

// Standard error as a description of the journal's own that never waits.
// False when none could be had but the fd itself is safe to write as it is.
bool Journal::shareStandardError(Sink& sink, const struct stat& about) {
  // Opening through /proc makes a new file description with flags of its own, where dup() would
  // share the old one. Access is checked again, so this can be refused.
  UniqueFd own(::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (own) {
    sink.fd = own.get();
    sink.owned = std::move(own);
    return true;
  }
  // A pipe of another user: splice(2) between two pipes honours
  // SPLICE_F_NONBLOCK on both, whatever the flags of the shared description.
  int ends[2];
  // When no pipe pair can be had, a FIFO falls through to the writer thread below.
  if (S_ISFIFO(about.st_mode) && ::pipe2(ends, O_NONBLOCK | O_CLOEXEC) == 0) {
    sink.spliceOut = UniqueFd(ends[0]);
    sink.spliceIn = UniqueFd(ends[1]);
    sink.way = Way::Splice;
    return true;
  }
  // The program's own controlling terminal, whoever owns it, is /dev/tty.
  if (S_ISCHR(about.st_mode) && ::isatty(STDERR_FILENO) && ::tcgetsid(STDERR_FILENO) == ::getsid(0)) {
    UniqueFd tty(::open("/dev/tty", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (tty) {
      sink.fd = tty.get();
      sink.owned = std::move(tty);
      return true;
    }
  }
  // Anything else may block (a terminal stopped with Ctrl-S still polls
  // writable), so a thread of the sink's own waits for it.
  sink.writer = std::make_unique<BlockingLineWriter>(STDERR_FILENO);
  sink.way = Way::Thread;
  return true;
}

namespace {

ssize_t sendRetrying(int fd, const std::string& text) {
  ssize_t written;
  do {
    // The flags act on this call alone and leave other users of the socket unaffected.
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE, whose default action ends
    // the program.
    written = ::send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (written < 0 && errno == EINTR);
  return written;
}

// The line through the journal's own pipe into the shared one; what the
// shared pipe could not take is taken back out, so the own pipe stays empty.
ssize_t spliceLine(int pipeIn, int pipeOut, int target, const std::string& text) {
  const ssize_t queued = writeRetrying(pipeIn, text.data(), text.size());
  if (queued < 0) return queued;
  ssize_t moved;
  do {
    moved = ::splice(pipeOut, nullptr, target, nullptr, static_cast<std::size_t>(queued), SPLICE_F_NONBLOCK);
  } while (moved < 0 && errno == EINTR);
  // The draining read below normally ends on EAGAIN, which would hide why the splice failed.
  const int spliceErrno = errno;
  std::array<char, 4096> rest{};
  // Bytes left behind would come out ahead of the next line. With 120 queued and 80 moved, the
  // last 40 are discarded here and the caller sees 80. The pipe is non-blocking, so the loop ends
  // once it is empty.
  while (::read(pipeOut, rest.data(), rest.size()) > 0) {
  }
  errno = spliceErrno;
  return moved;
}

}  // namespace

std::size_t Journal::put(Sink& sink, const std::string& text) {
  ssize_t written = -1;
  switch (sink.way) {
    case Way::Send:
      written = sendRetrying(sink.fd, text);
      break;
    case Way::Splice:
      written = spliceLine(sink.spliceIn.get(), sink.spliceOut.get(), sink.fd, text);
      break;
    case Way::Thread:
      // A line the queue accepts counts as written, although the thread may not have put it out
      // yet.
      if (sink.writer->offer(text)) {
        written = static_cast<ssize_t>(text.size());
      } else {
        errno = EAGAIN;
      }
      break;
    case Way::Write:
      written = writeRetrying(sink.fd, text.data(), text.size());
      break;
  }
  if (written < 0) return 0;
  // A short write sets no errno of its own, so ENOSPC is supplied for the next loss report.
  if (static_cast<std::size_t>(written) != text.size()) errno = ENOSPC;
  return static_cast<std::size_t>(written);
}

void Journal::writeTo(Sink& sink, const std::string& text) {
  std::string out;
  // A line cut short is ended first, so that the next one starts a line.
  if (sink.cutShort) out += '\n';
  if (sink.lost != 0) {
    JournalLine gap("error");
    gap.field("what", "journal").field("path", sink.path).field("errno", errnoName(sink.lostErrno));
    gap.field("lost", sink.lost);
    out += gap.text();
  }
  out += text;
  // Everything ahead of the new line: a pending line end, the loss report, or 0 bytes when nothing
  // was owed.
  const std::size_t reportSize = out.size() - text.size();
  const std::size_t taken = put(sink, out);
  if (taken == 0) {
    // The report (and a pending new line) wait for the next write.
    ++sink.lost;
    sink.lostErrno = errno;
    return;
  }
  // With 80 bytes of report and 60 of text, 100 taken means the report got out: lost drops to 0,
  // then rises to 1 for the cut line. With 50 taken the old count stands and grows by one, for the
  // next report to carry.
  if (taken >= reportSize) sink.lost = 0;
  sink.cutShort = out[taken - 1] != '\n';
  if (taken == out.size()) return;
  ++sink.lost;
  sink.lostErrno = errno;
}

void Journal::write(const JournalLine& line) {
  const std::string text = line.text();
  for (Sink& sink : sinks_) writeTo(sink, text);
  // Observers get the line even when a sink lost it.
  for (JournalObserver* observer : observers_) observer->onJournalLine(line);
}

void Journal::commit() noexcept {
  for (const Sink& sink : sinks_) {
    // write() does not sync, so until this call a line may sit in the kernel's cache and be lost
    // in a power cut.
    if (sink.isFile) ::fdatasync(sink.fd);
    if (sink.writer) sink.writer->drain(BlockingLineWriter::kEndBound);
  }
}

}  // namespace sorvel
