// The far end of a serial line, played on a pty master for the capture
// benchmarks: it feeds the line paced like an 8N1 UART at a baud rate, or as
// fast as the reader drains it, and counts every byte the reader sends back.
//
// Output on stdout, one key=value line each: "slave=PATH" once the line
// exists, "sent=N seconds=T backlog_max=B" when the feed is done, and
// "readback=M" (plus "readback_head=HEX" when M > 0) when it exits.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/seeded_bytes.h"
#include "bench/stop_signals.h"
#include "platform/clock.h"
#include "platform/fd.h"

namespace {

using sorvel::Clock;
using sorvel::TimePoint;
using sorvel::UniqueFd;
using sorvel::bench::stopRequested;
using namespace std::chrono_literals;

// A UART at 8N1 moves 10 bit times per byte; the feed is cut into chunks of
// --chunk-ms (10 ms by default, 1 ms brings about one byte at a time at 9600
// bit/s, as a UART without a FIFO would), each written at its own absolute
// deadline.
constexpr int kBitsPerByte8N1 = 10;
constexpr std::uint64_t kDefaultChunkMs = 10;
constexpr std::size_t kBufferSize = std::size_t{64} * 1024;
constexpr std::size_t kReadbackHeadSize = 32;

enum class Pattern { Random, AllValues, Stdin };

struct Options {
  std::optional<std::uint64_t> baud;  // empty: as fast as the reader takes bytes
  std::uint64_t chunkMs = kDefaultChunkMs;
  Pattern pattern = Pattern::Random;
  std::uint64_t seed = 1;
  std::optional<std::uint64_t> byteCount;
  std::optional<double> seconds;
  std::string sentPath;
  bool waitForGo = false;
  bool holdAfterFeed = false;
};

[[noreturn]] void failWithErrno(const char* what) {
  std::fprintf(stderr, "line_sim: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

[[noreturn]] void usage(const char* problem) {
  std::fprintf(stderr,
               "line_sim: %s\n"
               "usage: line_sim [--baud RATE | --fast] [--chunk-ms MS] [--pattern random|all256|stdin]\n"
               "                [--seed N] [--bytes N] [--seconds S] [--sent FILE]\n"
               "                [--wait-go] [--hold]\n",
               problem);
  std::exit(2);
}

std::uint64_t parseCount(const char* text) {
  char* end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-') usage("not a number");
  return value;
}

double parseSeconds(const char* text) {
  char* end = nullptr;
  double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(value >= 0)) usage("not a duration");
  return value;
}

struct PatternName {
  std::string_view name;
  Pattern pattern;
};
constexpr std::array kPatternNames{
    PatternName{"random", Pattern::Random},
    PatternName{"all256", Pattern::AllValues},
    PatternName{"stdin", Pattern::Stdin},
};

Pattern parsePattern(std::string_view text) {
  for (const auto& entry : kPatternNames) {
    if (entry.name == text) return entry.pattern;
  }
  usage("unknown pattern");
}

Options parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage("option needs a value");
      return argv[++i];
    };
    if (arg == "--baud") {
      options.baud = parseCount(value());
      if (*options.baud == 0) usage("baud rate must be positive");
    } else if (arg == "--chunk-ms") {
      options.chunkMs = parseCount(value());
      if (options.chunkMs == 0 || options.chunkMs > 1000) usage("chunk length must be 1 to 1000 ms");
    } else if (arg == "--fast") {
      options.baud.reset();
    } else if (arg == "--pattern") {
      options.pattern = parsePattern(value());
    } else if (arg == "--seed") {
      options.seed = parseCount(value());
    } else if (arg == "--bytes") {
      options.byteCount = parseCount(value());
    } else if (arg == "--seconds") {
      options.seconds = parseSeconds(value());
    } else if (arg == "--sent") {
      options.sentPath = value();
    } else if (arg == "--wait-go") {
      options.waitForGo = true;
    } else if (arg == "--hold") {
      options.holdAfterFeed = true;
    } else {
      usage("unknown option");
    }
  }
  if (options.pattern == Pattern::Stdin && (options.waitForGo || options.byteCount || options.seconds)) {
    usage("--pattern stdin feeds what stdin brings until it ends");
  }
  return options;
}

using RandomBytes = sorvel::bench::SeededBytes;

// 0, 1, ..., 255, 0, 1, ...: every value, the awkward ones included.
class AllValues {
 public:
  void fill(std::uint8_t* out, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) out[i] = next_++;
  }

 private:
  std::uint8_t next_ = 0;
};

class ByteSource {
 public:
  ByteSource(Pattern pattern, std::uint64_t seed) : pattern_(pattern), random_(seed) {}
  void fill(std::uint8_t* out, std::size_t size) {
    if (pattern_ == Pattern::Random) {
      random_.fill(out, size);
    } else {
      allValues_.fill(out, size);
    }
  }

 private:
  Pattern pattern_;
  RandomBytes random_;
  AllValues allValues_;
};

// The pty, and a slave descriptor held for the whole run: readers may open
// and close the line as they like without the master seeing a hang-up.
struct Line {
  UniqueFd master;
  UniqueFd slaveHold;
  std::string slavePath;
};

Line openLine() {
  Line line;
  line.master = UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!line.master) failWithErrno("posix_openpt");
  if (::grantpt(line.master.get()) != 0) failWithErrno("grantpt");
  if (::unlockpt(line.master.get()) != 0) failWithErrno("unlockpt");
  std::array<char, 128> name{};
  if (::ptsname_r(line.master.get(), name.data(), name.size()) != 0) failWithErrno("ptsname_r");
  line.slavePath = name.data();
  line.slaveHold = UniqueFd(::open(line.slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!line.slaveHold) failWithErrno("open slave");
  int flags = ::fcntl(line.master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(line.master.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    failWithErrno("fcntl master");
  }
  return line;
}

// Bytes waiting to be written to the master, in one reused buffer.
class PendingBytes {
 public:
  PendingBytes() : buffer_(kBufferSize) {}
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  std::size_t room() const { return buffer_.size() - size(); }
  const std::uint8_t* data() const { return buffer_.data() + begin_; }
  // Makes room at the end and returns where up to room() bytes may go.
  std::uint8_t* appendArea() {
    if (begin_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, size());
      end_ -= begin_;
      begin_ = 0;
    }
    return buffer_.data() + end_;
  }
  void appended(std::size_t count) { end_ += count; }
  void consumed(std::size_t count) {
    begin_ += count;
    if (begin_ == end_) begin_ = end_ = 0;
  }

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// When the feed starts and how many bytes are due by a given moment.
class Schedule {
 public:
  explicit Schedule(const Options& options)
      : baud_(options.baud), chunkPeriod_(std::chrono::milliseconds(options.chunkMs)) {
    limit_ = options.byteCount;
    if (options.seconds && baud_) {
      auto paced = static_cast<std::uint64_t>(*options.seconds * double(*baud_) / kBitsPerByte8N1);
      limit_ = limit_ ? std::min(*limit_, paced) : paced;
    }
    if (options.seconds && !baud_) {
      duration_ =
          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*options.seconds));
    }
  }

  void start(TimePoint now) { start_ = now; }
  bool paced() const { return baud_.has_value(); }

  // Bytes the feed may have handed over by now (paced: the cumulative count
  // at the last chunk deadline, computed from the start so no error adds up).
  std::uint64_t dueBy(TimePoint now) const {
    if (!paced()) return limit_.value_or(UINT64_MAX);
    auto chunk = std::uint64_t((now - start_) / chunkPeriod_);
    auto chunkMs = std::uint64_t(chunkPeriod_.count());
    constexpr std::uint64_t kMsPerSecond = 1000;
    std::uint64_t due = (chunk + 1) * chunkMs * *baud_ / (std::uint64_t{kBitsPerByte8N1} * kMsPerSecond);
    return limit_ ? std::min(due, *limit_) : due;
  }

  TimePoint nextDeadline(TimePoint now) const {
    auto chunk = (now - start_) / chunkPeriod_;
    return start_ + (chunk + 1) * chunkPeriod_;
  }

  bool complete(std::uint64_t sent, TimePoint now) const {
    if (limit_ && sent >= *limit_) return true;
    return duration_ && now - start_ >= *duration_;
  }

 private:
  std::optional<std::uint64_t> baud_;
  std::chrono::milliseconds chunkPeriod_;
  std::optional<std::uint64_t> limit_;
  std::optional<Clock::duration> duration_;
  TimePoint start_{};
};

void writeAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = sorvel::writeRetrying(fd, data, size);
    if (n < 0) failWithErrno("write sent file");
    data += n;
    size -= std::size_t(n);
  }
}

class Feeder {
 public:
  Feeder(const Options& options, Line& line)
      : options_(options), line_(line), source_(options.pattern, options.seed), schedule_(options) {
    if (!options.sentPath.empty()) {
      sentFile_ = UniqueFd(::open(options.sentPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      if (!sentFile_) failWithErrno("open sent file");
    }
    watchStdin_ = options.waitForGo || options.holdAfterFeed || options.pattern == Pattern::Stdin;
    feeding_ = !options.waitForGo;
    if (feeding_) schedule_.start(Clock::now());
  }

  void run() {
    while (!stopRequested && !finished_) {
      TimePoint now = Clock::now();
      if (feeding_ && !feedDone_) {
        topUp(now);
        writePending(now);
        noteBacklog(now);
        checkFeedDone(now);
        if (finished_) break;
      }
      waitForActivity(now);
    }
    if (feeding_ && !feedDone_) reportSent();
    reportReadback();
  }

 private:
  void topUp(TimePoint now) {
    if (options_.pattern == Pattern::Stdin) return;
    std::uint64_t queued = sent_ + pending_.size();
    std::uint64_t due = schedule_.dueBy(now);
    if (due <= queued || pending_.room() == 0) return;
    auto count = std::size_t(std::min<std::uint64_t>(due - queued, pending_.room()));
    source_.fill(pending_.appendArea(), count);
    pending_.appended(count);
  }

  // Bytes that were due but that the line has not yet taken: 0 while the
  // reader keeps up with the pace.
  void noteBacklog(TimePoint now) {
    if (!schedule_.paced()) return;
    std::uint64_t due = schedule_.dueBy(now);
    if (due > sent_) backlogMax_ = std::max(backlogMax_, due - sent_);
  }

  void writePending(TimePoint now) {
    while (!pending_.empty()) {
      ssize_t n = sorvel::writeRetrying(line_.master.get(), pending_.data(), pending_.size());
      if (n < 0) {
        if (errno == EAGAIN) return;
        failWithErrno("write master");
      }
      if (sentFile_) writeAll(sentFile_.get(), pending_.data(), std::size_t(n));
      if (sent_ == 0) firstWrite_ = now;
      lastWrite_ = Clock::now();
      sent_ += std::uint64_t(n);
      pending_.consumed(std::size_t(n));
    }
  }

  void checkFeedDone(TimePoint now) {
    bool done = false;
    if (options_.pattern == Pattern::Stdin) {
      done = !watchStdin_ && pending_.empty();
    } else {
      done = pending_.empty() && schedule_.complete(sent_, now);
    }
    if (!done) return;
    feedDone_ = true;
    reportSent();
    if (!options_.holdAfterFeed || !watchStdin_) finished_ = true;
  }

  void waitForActivity(TimePoint now) {
    std::array<pollfd, 2> fds{};
    fds[0] = {line_.master.get(), short(readbackOpen_ ? POLLIN : 0), 0};
    if (feeding_ && !pending_.empty()) fds[0].events |= POLLOUT;
    if (fds[0].events == 0) fds[0].fd = -1;  // a hung-up master would wake poll at once
    bool stdinWanted = watchStdin_ && !(options_.pattern == Pattern::Stdin && pending_.room() == 0);
    fds[1] = {stdinWanted ? STDIN_FILENO : -1, POLLIN, 0};

    std::optional<TimePoint> wakeAt;
    if (feeding_ && !feedDone_ && pending_.empty() && options_.pattern != Pattern::Stdin) {
      // Paced: sleep to the next chunk.  Fast: the line took everything, so
      // only look at the other descriptors and go on feeding.
      wakeAt = schedule_.paced() ? schedule_.nextDeadline(now) : now;
    }
    timespec timeout{};
    timespec* timeoutPtr = nullptr;
    if (wakeAt) {
      auto left = std::max<Clock::duration>(*wakeAt - Clock::now(), Clock::duration::zero());
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timeout = {time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
      timeoutPtr = &timeout;
    }
    sigset_t unblocked;
    sigemptyset(&unblocked);
    int ready = ::ppoll(fds.data(), fds.size(), timeoutPtr, &unblocked);
    if (ready < 0) {
      if (errno == EINTR) return;
      failWithErrno("ppoll");
    }
    if (fds[0].revents & POLLIN) drainReadback();
    if (fds[0].revents & (POLLHUP | POLLERR)) readbackOpen_ = false;
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) readStdin();
  }

  void drainReadback() {
    std::array<std::uint8_t, 4096> buffer{};
    for (;;) {
      ssize_t n = sorvel::readRetrying(line_.master.get(), buffer.data(), buffer.size());
      if (n <= 0) {
        if (n < 0 && errno != EAGAIN) readbackOpen_ = false;
        return;
      }
      auto keep = std::min<std::size_t>(std::size_t(n), kReadbackHeadSize - readbackHead_.size());
      readbackHead_.insert(readbackHead_.end(), buffer.begin(), buffer.begin() + long(keep));
      readback_ += std::uint64_t(n);
    }
  }

  void readStdin() {
    if (options_.pattern == Pattern::Stdin) {
      ssize_t n = sorvel::readRetrying(STDIN_FILENO, pending_.appendArea(), pending_.room());
      if (n > 0)
        pending_.appended(std::size_t(n));
      else
        stdinEnded();
      return;
    }
    std::array<char, 256> buffer{};
    ssize_t n = sorvel::readRetrying(STDIN_FILENO, buffer.data(), buffer.size());
    if (n <= 0) {
      stdinEnded();
      return;
    }
    bool gotLine = std::find(buffer.begin(), buffer.begin() + n, '\n') != buffer.begin() + n;
    if (!feeding_ && gotLine) {
      feeding_ = true;
      schedule_.start(Clock::now());
    }
  }

  // The controlling side has gone: a hold ends, and an unfinished feed stops.
  void stdinEnded() {
    watchStdin_ = false;
    if (options_.pattern == Pattern::Stdin) return;
    finished_ = true;
  }

  void reportSent() {
    double seconds = std::chrono::duration<double>(lastWrite_ - firstWrite_).count();
    std::printf("sent=%" PRIu64 " seconds=%.6f backlog_max=%" PRIu64 "\n", sent_, seconds, backlogMax_);
    std::fflush(stdout);
  }

  void reportReadback() {
    std::printf("readback=%" PRIu64 "\n", readback_);
    if (readback_ > 0) {
      std::printf("readback_head=");
      for (std::uint8_t byte : readbackHead_) std::printf("%02x", byte);
      std::printf("\n");
    }
    std::fflush(stdout);
  }

  const Options& options_;
  Line& line_;
  ByteSource source_;
  Schedule schedule_;
  PendingBytes pending_;
  UniqueFd sentFile_;
  bool watchStdin_ = false;
  bool feeding_ = false;
  bool feedDone_ = false;
  bool finished_ = false;
  bool readbackOpen_ = true;
  std::uint64_t sent_ = 0;
  std::uint64_t backlogMax_ = 0;
  std::uint64_t readback_ = 0;
  std::vector<std::uint8_t> readbackHead_;
  TimePoint firstWrite_{};
  TimePoint lastWrite_{};
};

}  // namespace

int main(int argc, char** argv) {
  Options options = parseOptions(argc, argv);
  sorvel::bench::blockStopSignals();
  ::signal(SIGPIPE, SIG_IGN);  // a reader that left is an EPIPE, not the end of the count
  Line line = openLine();
  std::printf("slave=%s\n", line.slavePath.c_str());
  std::fflush(stdout);
  Feeder feeder(options, line);
  feeder.run();
  return 0;
}
