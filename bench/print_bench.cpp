// How much printing an echoed byte costs with the renderer running: 1 MB of
// echo bytes (32..126), one printItem-sized call each, into the screen model,
// drawn on a pty whose master a thread drains, the event loop polled once per
// 256 bytes as the receive loop does.  Usage: print_bench [megabytes]

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "console/cp437.h"
#include "console/renderer.h"
#include "console/screen.h"
#include "events/event_loop.h"
#include "platform/fd.h"

namespace {

using namespace sorvel;

struct PtyPair {
  UniqueFd master;
  UniqueFd slave;
};

// Gets the master ready before touching the slave: the slave end can't be opened until the master
// is unlocked. A failure at either end prints the reason and exits the process, so a caller only
// ever receives a pair with both descriptors open.
PtyPair openPty() {
  PtyPair pty;
  pty.master.reset(::posix_openpt(O_RDWR | O_NOCTTY));
  if (!pty.master || ::grantpt(pty.master.get()) != 0 || ::unlockpt(pty.master.get()) != 0) {
    std::perror("posix_openpt");
    std::exit(1);
  }
  // Only the slave is non-blocking: a write to a full pty returns EAGAIN instead of stalling the
  // thread being timed.
  pty.slave.reset(::open(::ptsname(pty.master.get()), O_RDWR | O_NOCTTY | O_NONBLOCK));
  if (!pty.slave) {
    std::perror("open pty slave");
    std::exit(1);
  }
  // 25 rows by 80 columns; the size belongs to the pair, so setting it through the master also
  // makes it visible on the slave.
  winsize size{25, 80, 0, 0};
  ::ioctl(pty.master.get(), TIOCSWINSZ, &size);
  return pty;
}

// The terminal's side: reads and forgets whatever the renderer sends.
class Drainer {
 public:
  // Borrows the descriptor, which must stay open until the destructor has joined. The thread
  // starts during construction, so thread_ has to remain the last member: run() uses stop_ and
  // received_ at once.
  explicit Drainer(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~Drainer() {
    // The flag must be set before the join, or run() would never leave its loop.
    stop_ = true;
    thread_.join();
  }
  std::uint64_t received() const { return received_; }

 private:
  void run() {
    char buffer[65536];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit bounds how long a quiet line can delay the destructor, since stop_ is
      // tested only between polls.
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = readRetrying(fd_, buffer, sizeof buffer);
      if (n > 0) received_ += static_cast<std::uint64_t>(n);
    }
  }
  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> received_{0};
  std::thread thread_;
};

// Counts the calling thread alone, which keeps the drainer's work out of the printing cost.
double threadCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  // atol turns text that is not a number into 0, which is raised to 1, as negative values are.
  const long megabytes = argc > 1 ? std::max(1L, std::atol(argv[1])) : 1;
  const std::uint64_t total = static_cast<std::uint64_t>(megabytes) << 20;

  PtyPair pty = openPty();
  Drainer drainer(pty.master.get());
  ScreenModel model;
  EventLoop loop;
  CharsetTable charset = CharsetTable::forLocale("UTF-8");
  Renderer renderer(model, loop, pty.slave.get(), charset);
  model.clearScreen();
  model.moveCursor(13, 1);
  // Gives the loop a turn before the baselines are read, so whatever it draws here for the clear
  // and the cursor move stays out of the differences.
  loop.pollNow();

  const std::uint64_t framesBefore = renderer.framesDrawn();
  const std::uint64_t bytesBefore = renderer.bytesWritten();
  const double cpuBegin = threadCpuSeconds();
  const auto begin = std::chrono::steady_clock::now();
  std::uint8_t next = 32;
  for (std::uint64_t i = 0; i < total; ++i) {
    const char byte = static_cast<char>(next);
    next = next == 126 ? 32 : next + 1;
    model.printFitted(std::string_view(&byte, 1));
    // True at i = 255, 511 and so on; the total is a multiple of 256, so the last byte is followed
    // by a poll too, 4096 polls per megabyte.
    if ((i & 255) == 255) {
      loop.pollNow();
      // The idle test: the echo area is rows 13 to 22.
      if (model.cursorRow() >= 23) model.moveCursor(13, 1);
    }
  }
  const auto end = std::chrono::steady_clock::now();
  const double cpu = threadCpuSeconds() - cpuBegin;
  const std::uint64_t framesWhilePrinting = renderer.framesDrawn() - framesBefore;
  const std::uint64_t bytesWhilePrinting = renderer.bytesWritten() - bytesBefore;
  // Runs after the clock and the counters were read, so only the "in all" figures include what it
  // draws.
  renderer.finish(std::chrono::milliseconds(2000));

  const double seconds = std::chrono::duration<double>(end - begin).count();
  const auto bytes = static_cast<double>(total);
  std::printf("echo bytes printed:             %llu\n", static_cast<unsigned long long>(total));
  std::printf("wall time:                      %.4f s (printing thread CPU %.4f s)\n", seconds, cpu);
  std::printf("bytes/s:                        %.0f\n", bytes / seconds);
  std::printf("ns per echoed byte:             %.2f\n", seconds * 1e9 / bytes);
  std::printf("renderer frames while printing: %llu (%.1f frames/s), %llu in all\n",
              static_cast<unsigned long long>(framesWhilePrinting),
              static_cast<double>(framesWhilePrinting) / seconds,
              static_cast<unsigned long long>(renderer.framesDrawn()));
  std::printf("terminal bytes while printing: %llu (%.4f per echoed byte), %llu in all\n",
              static_cast<unsigned long long>(bytesWhilePrinting),
              static_cast<double>(bytesWhilePrinting) / bytes,
              static_cast<unsigned long long>(renderer.bytesWritten()));
  return 0;
}
