#include "capture/journal.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>

#include "capture/error_meanings.h"

namespace sorvel {

namespace {

constexpr int kAppendFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

struct ReasonName {
  EndReason reason;
  std::string_view name;
};

constexpr std::array<ReasonName, 4> kReasonNames{{
    {EndReason::Quit, "quit"},
    {EndReason::Break, "break"},
    {EndReason::Signal, "signal"},
    {EndReason::Fatal, "fatal"},
}};

std::string_view reasonName(EndReason reason) {
  for (const ReasonName& row : kReasonNames) {
    if (row.reason == reason) return row.name;
  }
  return "unknown";
}

bool needsQuotes(std::string_view value) {
  if (value.empty()) return true;
  for (unsigned char c : value) {
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7F) return true;
  }
  return false;
}

void appendEscaped(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      break;
  }
  if (c < ' ' || c == 0x7F) {
    std::array<char, 5> hex{};
    std::snprintf(hex.data(), hex.size(), "\\x%02X", c);
    out += hex.data();
    return;
  }
  out += static_cast<char>(c);
}

}  // namespace

std::string journalTimestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto sinceEpoch = duration_cast<milliseconds>(when.time_since_epoch());
  const std::time_t seconds = static_cast<std::time_t>(floor<std::chrono::seconds>(sinceEpoch).count());
  const auto millis = static_cast<int>(sinceEpoch.count() - static_cast<long long>(seconds) * 1000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  std::array<char, 64> text{};
  std::snprintf(text.data(), text.size(), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
  return text.data();
}

std::string logfmtValue(std::string_view value) {
  if (!needsQuotes(value)) return std::string(value);
  std::string out = "\"";
  for (unsigned char c : value) appendEscaped(out, c);
  out += '"';
  return out;
}

JournalLine::JournalLine(std::string_view event, std::chrono::system_clock::time_point when)
    : text_(journalTimestamp(when)) {
  field("event", event);
}

JournalLine& JournalLine::field(std::string_view key, std::string_view value) {
  text_ += ' ';
  text_ += key;
  text_ += '=';
  text_ += logfmtValue(value);
  return *this;
}

JournalLine& JournalLine::field(std::string_view key, std::uint64_t value) {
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
    if (given.value) line.field(given.key, *given.value);
  }
  return line;
}

JournalLine captureEvent(std::uint64_t pass, std::string_view file, std::string_view line,
                         std::string_view device) {
  JournalLine event("capture");
  event.field("pass", pass).field("file", file).field("line", line).field("device", device);
  return event;
}

JournalLine errorEvent(std::uint64_t pass, ErrorCode code, std::uint64_t bytes) {
  JournalLine event("error");
  event.field("pass", pass).field("code", std::uint64_t{code}).field("meaning", errorMeaning(code));
  event.field("bytes", bytes);
  return event;
}

JournalLine rotateEvent(std::string_view file, std::uint64_t bytes) {
  JournalLine event("rotate");
  event.field("file", file).field("bytes", bytes);
  return event;
}

JournalLine reopenEvent(std::string_view reason, std::string_view file) {
  JournalLine event("reopen");
  event.field("reason", reason).field("file", file);
  return event;
}

JournalLine timingLostEvent(std::string_view path, std::string_view errnoName) {
  JournalLine event("timing-lost");
  event.field("path", path).field("errno", errnoName);
  return event;
}

JournalLine endEvent(const EndRecord& end) {
  JournalLine event("end");
  event.field("reason", reasonName(end.reason));
  if (end.reason == EndReason::Fatal) {
    event.field("code", std::uint64_t{end.fatalCode}).field("meaning", errorMeaning(end.fatalCode));
    event.field("location", std::uint64_t{end.fatalLocation});
  }
  event.field("bytes", end.bytes);
  if (end.dropped) event.field("dropped", *end.dropped);
  return event;
}

void Journal::addFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), kAppendFlags, 0666));
  if (!fd) throw std::system_error(errno, std::generic_category(), path);
  struct stat about {};
  const bool regular = ::fstat(fd.get(), &about) == 0 && S_ISREG(about.st_mode);
  Sink sink;
  sink.fd = fd.get();
  sink.owned = std::move(fd);
  sink.isFile = regular;
  sinks_.push_back(std::move(sink));
}

void Journal::addStandardError() {
  Sink sink;
  sink.fd = STDERR_FILENO;
  struct stat about {};
  if (::fstat(STDERR_FILENO, &about) != 0) return;
  if (S_ISREG(about.st_mode)) {
    sink.isFile = true;
  } else if (S_ISSOCK(about.st_mode)) {
    sink.isSocket = true;
  } else {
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

bool Journal::put(const Sink& sink, const std::string& text) {
  ssize_t written;
  if (sink.isSocket) {
    do {
      written = ::send(sink.fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (written < 0 && errno == EINTR);
  } else {
    written = writeRetrying(sink.fd, text.data(), text.size());
  }
  if (written >= 0 && static_cast<std::size_t>(written) != text.size()) errno = ENOSPC;
  return written >= 0 && static_cast<std::size_t>(written) == text.size();
}

void Journal::writeTo(Sink& sink, const std::string& text) {
  if (sink.lost != 0) {
    JournalLine gap("journal");
    gap.field("lost", sink.lost).field("error", std::strerror(sink.lostErrno));
    if (!put(sink, gap.text())) {
      ++sink.lost;
      sink.lostErrno = errno;
      return;
    }
    sink.lost = 0;
  }
  if (!put(sink, text)) {
    ++sink.lost;
    sink.lostErrno = errno;
  }
}

void Journal::write(const JournalLine& line) {
  const std::string text = line.text();
  for (Sink& sink : sinks_) writeTo(sink, text);
}

void Journal::commit() noexcept {
  for (const Sink& sink : sinks_) {
    if (sink.isFile) ::fdatasync(sink.fd);
  }
}

}  // namespace sorvel
