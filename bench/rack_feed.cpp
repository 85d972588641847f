// The far ends of a rack of serial lines, for bench/rack_bench.py: N ptys fed
// side by side like 8N1 UARTs at one baud rate, in chunks on absolute
// deadlines (10 ms by default, the way a 16550's FIFO or a USB adapter hands
// bytes over), each line its own seeded stream, so that a capture can be
// checked byte for byte afterwards without keeping a copy of what was sent.
//
//   rack_feed --lines N --baud RATE --seconds S [--chunk-ms MS] [--seed N] [--drain-seconds D]
//   rack_feed --verify FILE --seed N --bytes COUNT
//
// Feed: prints "slave=PATH" per line and "ready", starts at the first line on
// stdin, prints "line=I sent=N backlog_max=B" per line and "feed seconds=T"
// when the feed is done (or when the lines still owe bytes D seconds after
// its end), then holds the lines open until stdin ends and prints
// "line=I readback=M" (bytes the reader sent onto the line) per line.
// Verify: prints "identical" (status 0), or "differs at=OFFSET size=SIZE"
// (status 1) for a file that is not exactly the first COUNT bytes of line
// stream N.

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

constexpr std::uint64_t kBitsPerByte8N1 = 10;
constexpr std::uint64_t kMsPerSecond = 1000;
// What a line may owe before its stream stops being generated: the reader
// has then fallen far behind, and backlog_max tells by how much.
constexpr std::size_t kPendingLimit = std::size_t{256} * 1024;
constexpr std::size_t kReadBuffer = std::size_t{64} * 1024;

[[noreturn]] void failWithErrno(const char* what) {
  std::fprintf(stderr, "rack_feed: %s: %s\n", what, std::strerror(errno));
  std::exit(3);
}

[[noreturn]] void usage(const char* problem) {
  std::fprintf(stderr,
               "rack_feed: %s\n"
               "usage: rack_feed --lines N --baud RATE --seconds S [--chunk-ms MS] [--seed N] "
               "[--drain-seconds D]\n"
               "       rack_feed --verify FILE --seed N --bytes COUNT\n",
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
  if (end == text || *end != '\0' || !(value > 0)) usage("not a duration");
  return value;
}

struct Options {
  std::uint64_t lines = 1;
  std::uint64_t baud = 0;
  std::uint64_t chunkMs = 10;
  double seconds = 0;
  double drainSeconds = 10;
  std::uint64_t seed = 1;
  std::string verifyPath;
  std::uint64_t verifyBytes = 0;
  bool verifyBytesGiven = false;
};

Options parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage("option needs a value");
      return argv[++i];
    };
    if (arg == "--lines") {
      options.lines = parseCount(value());
    } else if (arg == "--baud") {
      options.baud = parseCount(value());
    } else if (arg == "--chunk-ms") {
      options.chunkMs = parseCount(value());
    } else if (arg == "--seconds") {
      options.seconds = parseSeconds(value());
    } else if (arg == "--drain-seconds") {
      options.drainSeconds = parseSeconds(value());
    } else if (arg == "--seed") {
      options.seed = parseCount(value());
    } else if (arg == "--verify") {
      options.verifyPath = value();
    } else if (arg == "--bytes") {
      options.verifyBytes = parseCount(value());
      options.verifyBytesGiven = true;
    } else {
      usage("unknown option");
    }
  }
  if (!options.verifyPath.empty()) {
    if (!options.verifyBytesGiven) usage("--verify needs --bytes");
    return options;
  }
  if (options.lines == 0 || options.lines > 512) usage("--lines must be 1 to 512");
  if (options.baud == 0) usage("--baud is needed");
  if (options.seconds <= 0) usage("--seconds is needed");
  if (options.chunkMs == 0 || options.chunkMs > 1000) usage("--chunk-ms must be 1 to 1000");
  return options;
}

using Stream = sorvel::bench::SeededBytes;

int verify(const Options& options) {
  UniqueFd file(::open(options.verifyPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) failWithErrno("open capture");
  Stream stream(options.seed);
  std::vector<std::uint8_t> got(kReadBuffer);
  std::vector<std::uint8_t> want(kReadBuffer);
  std::uint64_t offset = 0;
  for (;;) {
    ssize_t n = sorvel::readRetrying(file.get(), got.data(), got.size());
    if (n < 0) failWithErrno("read capture");
    if (n == 0) break;
    auto expected = std::size_t(std::min<std::uint64_t>(std::uint64_t(n), options.verifyBytes - offset));
    stream.fill(want.data(), expected);
    auto mismatch = std::mismatch(got.begin(), got.begin() + n, want.begin(), want.begin() + long(expected));
    if (mismatch.first != got.begin() + n || expected != std::size_t(n)) {
      std::printf("differs at=%" PRIu64 " size=%" PRIu64 "\n",
                  offset + std::uint64_t(mismatch.first - got.begin()), offset + std::uint64_t(n));
      return 1;
    }
    offset += std::uint64_t(n);
  }
  if (offset != options.verifyBytes) {
    std::printf("differs at=%" PRIu64 " size=%" PRIu64 "\n", offset, offset);
    return 1;
  }
  std::printf("identical\n");
  return 0;
}

// One pty, its slave held open for the whole run (readers come and go
// without a hang-up), and what it owes.
struct Line {
  UniqueFd master;
  UniqueFd slaveHold;
  std::string slavePath;
  Stream stream{0};
  std::vector<std::uint8_t> pending;
  std::size_t pendingBegin = 0;
  std::uint64_t generated = 0;
  std::uint64_t sent = 0;
  std::uint64_t backlogMax = 0;
  std::uint64_t readback = 0;

  std::size_t owed() const { return pending.size() - pendingBegin; }
};

Line openLine(std::uint64_t seed) {
  Line line;
  line.master = UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (!line.master) failWithErrno("posix_openpt");
  if (::grantpt(line.master.get()) != 0) failWithErrno("grantpt");
  if (::unlockpt(line.master.get()) != 0) failWithErrno("unlockpt");
  std::array<char, 128> name{};
  if (::ptsname_r(line.master.get(), name.data(), name.size()) != 0) failWithErrno("ptsname_r");
  line.slavePath = name.data();
  line.slaveHold = UniqueFd(::open(line.slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!line.slaveHold) failWithErrno("open slave");
  line.stream = Stream(seed);
  return line;
}

class Rack {
 public:
  Rack(const Options& options, sigset_t waitMask) : options_(options), waitMask_(waitMask) {
    for (std::uint64_t i = 0; i < options.lines; ++i) lines_.push_back(openLine(options.seed + i));
    total_ = std::uint64_t(options.seconds * double(options.baud) / double(kBitsPerByte8N1));
  }

  void announce() const {
    for (const Line& line : lines_) std::printf("slave=%s\n", line.slavePath.c_str());
    std::printf("ready\n");
    std::fflush(stdout);
  }

  void run() {
    waitForGo();
    if (stopRequested || !stdinOpen_) return;
    feed();
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      std::printf("line=%zu sent=%" PRIu64 " backlog_max=%" PRIu64 "\n", i, lines_[i].sent,
                  lines_[i].backlogMax);
    }
    std::printf("feed seconds=%.6f\n", std::chrono::duration<double>(Clock::now() - start_).count());
    std::fflush(stdout);
    while (!stopRequested && stdinOpen_) waitFor(nullptr);
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      std::printf("line=%zu readback=%" PRIu64 "\n", i, lines_[i].readback);
    }
    std::fflush(stdout);
  }

 private:
  void waitForGo() {
    while (!stopRequested && stdinOpen_ && !going_) waitFor(nullptr);
  }

  // The cumulative count due by the last chunk deadline, computed from the
  // start so no rounding error adds up.
  std::uint64_t dueBy(TimePoint now) const {
    auto period = std::chrono::milliseconds(options_.chunkMs);
    auto chunk = std::uint64_t((now - start_) / period);
    std::uint64_t due = (chunk + 1) * options_.chunkMs * options_.baud / (kBitsPerByte8N1 * kMsPerSecond);
    return std::min(due, total_);
  }

  void feed() {
    start_ = Clock::now();
    auto drainEnd = start_ + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(options_.seconds + options_.drainSeconds));
    while (!stopRequested) {
      TimePoint now = Clock::now();
      std::uint64_t due = dueBy(now);
      bool allSent = true;
      for (Line& line : lines_) {
        topUp(line, due);
        writeOwed(line);
        if (due > line.sent) line.backlogMax = std::max(line.backlogMax, due - line.sent);
        allSent = allSent && line.sent == total_;
      }
      if (allSent || now >= drainEnd) return;
      auto period = std::chrono::milliseconds(options_.chunkMs);
      TimePoint next = start_ + ((now - start_) / period + 1) * period;
      waitFor(&next);
    }
  }

  static void topUp(Line& line, std::uint64_t due) {
    if (line.pendingBegin == line.pending.size()) {
      line.pending.clear();
      line.pendingBegin = 0;
    }
    if (due <= line.generated || line.owed() >= kPendingLimit) return;
    auto count = std::size_t(std::min<std::uint64_t>(due - line.generated, kPendingLimit - line.owed()));
    std::size_t at = line.pending.size();
    line.pending.resize(at + count);
    line.stream.fill(line.pending.data() + at, count);
    line.generated += count;
  }

  static void writeOwed(Line& line) {
    while (line.owed() > 0) {
      ssize_t n =
          sorvel::writeRetrying(line.master.get(), line.pending.data() + line.pendingBegin, line.owed());
      if (n < 0) {
        if (errno == EAGAIN) return;
        failWithErrno("write master");
      }
      line.pendingBegin += std::size_t(n);
      line.sent += std::uint64_t(n);
    }
  }

  // Sleeps until the deadline (none: until stdin or a line has something),
  // taking in what readers sent back and what stdin says meanwhile.
  void waitFor(const TimePoint* deadline) {
    std::vector<pollfd> fds;
    fds.push_back({stdinOpen_ ? STDIN_FILENO : -1, POLLIN, 0});
    for (const Line& line : lines_) {
      short events = POLLIN;
      if (going_ && line.owed() > 0) events |= POLLOUT;
      fds.push_back({line.master.get(), events, 0});
    }
    timespec timeout{};
    timespec* timeoutPtr = nullptr;
    if (deadline != nullptr) {
      auto left = std::max<Clock::duration>(*deadline - Clock::now(), Clock::duration::zero());
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timeout = {time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
      timeoutPtr = &timeout;
    }
    int ready = ::ppoll(fds.data(), fds.size(), timeoutPtr, &waitMask_);
    if (ready < 0) {
      if (errno == EINTR) return;
      failWithErrno("ppoll");
    }
    if (fds[0].revents != 0) readStdin();
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (fds[i + 1].revents & POLLIN) drainReadback(lines_[i]);
    }
  }

  void readStdin() {
    std::array<char, 256> buffer{};
    ssize_t n = sorvel::readRetrying(STDIN_FILENO, buffer.data(), buffer.size());
    if (n <= 0) {
      stdinOpen_ = false;
      return;
    }
    if (std::find(buffer.begin(), buffer.begin() + n, '\n') != buffer.begin() + n) going_ = true;
  }

  static void drainReadback(Line& line) {
    std::array<std::uint8_t, 4096> buffer{};
    for (;;) {
      ssize_t n = sorvel::readRetrying(line.master.get(), buffer.data(), buffer.size());
      if (n <= 0) return;
      line.readback += std::uint64_t(n);
    }
  }

  const Options& options_;
  sigset_t waitMask_;
  std::vector<Line> lines_;
  std::uint64_t total_ = 0;
  TimePoint start_{};
  bool going_ = false;
  bool stdinOpen_ = true;
};

}  // namespace

int main(int argc, char** argv) {
  Options options = parseOptions(argc, argv);
  if (!options.verifyPath.empty()) return verify(options);
  sigset_t waitMask = sorvel::bench::blockStopSignals();
  ::signal(SIGPIPE, SIG_IGN);
  Rack rack(options, waitMask);
  rack.announce();
  rack.run();
  return 0;
}
