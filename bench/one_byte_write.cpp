// The floor of a capture that holds nothing back: reads a tty line in raw
// mode and appends every byte to a file with its own write(2), nothing else.
// The benchmark compares the program's burst throughput against this loop.
//
// usage: one_byte_write LINE FILE    (ends on SIGTERM, SIGINT, SIGHUP or a
// hang-up of the line; the line's settings are put back on the way out)

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "bench/stop_signals.h"
#include "platform/fd.h"

namespace {

using sorvel::UniqueFd;
using sorvel::bench::stopRequested;

int failWithErrno(const char* what) {
  std::fprintf(stderr, "one_byte_write: %s: %s\n", what, std::strerror(errno));
  return 1;
}

// Raw mode for as long as the loop runs; the settings as found come back on
// every way out.
class RawLine {
 public:
  explicit RawLine(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) return;
    termios raw = saved_;
    ::cfmakeraw(&raw);
    raw.c_cflag |= CREAD | CLOCAL;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    active_ = ::tcsetattr(fd_, TCSANOW, &raw) == 0;
  }
  RawLine(const RawLine&) = delete;
  RawLine& operator=(const RawLine&) = delete;
  ~RawLine() {
    if (active_) ::tcsetattr(fd_, TCSANOW, &saved_);
  }
  bool active() const { return active_; }

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

// Waits for the line with the stop signals let through only here, so a stop
// request is never missed between the check and the wait.
bool waitForLine(int fd, const sigset_t& waitMask) {
  pollfd entry{fd, POLLIN, 0};
  while (!stopRequested) {
    int ready = ::ppoll(&entry, 1, nullptr, &waitMask);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: one_byte_write LINE FILE\n");
    return 2;
  }
  const sigset_t waitMask = sorvel::bench::blockStopSignals();

  UniqueFd line(::open(argv[1], O_RDONLY | O_NOCTTY | O_CLOEXEC));
  if (!line) return failWithErrno(argv[1]);
  RawLine raw(line.get());
  if (!raw.active()) return failWithErrno("raw mode");
  UniqueFd file(::open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!file) return failWithErrno(argv[2]);

  std::array<std::uint8_t, 4096> buffer{};
  while (waitForLine(line.get(), waitMask)) {
    ssize_t count = sorvel::readRetrying(line.get(), buffer.data(), buffer.size());
    if (count < 0 && errno == EAGAIN) continue;
    if (count < 0 && errno == EIO) break;  // the other end hung up
    if (count < 0) return failWithErrno("read");
    if (count == 0) break;
    for (ssize_t i = 0; i < count; ++i) {
      if (sorvel::writeRetrying(file.get(), &buffer[std::size_t(i)], 1) != 1) return failWithErrno("write");
    }
  }
  return 0;
}
