// How fast received bytes get from a pty master through the port's ring to
// readByte, and what CPU that costs per MiB, next to a plain read() loop
// draining the same pty in the same run (the least any reader can cost).
//
//   serial_receive_bench [MiB]     (default 16)

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "events/event_loop.h"
#include "platform/fd.h"
#include "serial/serial_port.h"

namespace {

using namespace sorvel;

constexpr std::size_t kMiB = std::size_t{1024} * 1024;

double threadCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Result {
  std::size_t bytes = 0;
  std::size_t wrong = 0;
  double wallSeconds = 0;
  double cpuSeconds = 0;
  std::uint64_t wakeUps = 0;
};

void report(const char* name, const Result& r) {
  double mib = static_cast<double>(r.bytes) / kMiB;
  std::printf("%-34s %7.1f MiB in %6.3f s = %8.2f MiB/s, reader CPU %7.2f ms/MiB", name, mib, r.wallSeconds,
              mib / r.wallSeconds, 1000.0 * r.cpuSeconds / mib);
  if (r.wakeUps != 0) std::printf(", %6.0f wake-ups/MiB", static_cast<double>(r.wakeUps) / mib);
  std::printf("%s\n", r.wrong != 0 ? "  (BYTES WRONG)" : "");
}

// The pattern sent: every byte value, 0xFF included, so the marking of real
// 0xFF bytes is paid for as on a real line.
std::uint8_t patternAt(std::size_t i) { return static_cast<std::uint8_t>(i * 31 + i / 251); }

std::thread startWriter(int master, std::size_t total) {
  return std::thread([master, total] {
    std::vector<std::uint8_t> chunk(std::size_t{64} * 1024);
    std::size_t sent = 0;
    while (sent < total) {
      std::size_t n = std::min(chunk.size(), total - sent);
      for (std::size_t i = 0; i < n; ++i) chunk[i] = patternAt(sent + i);
      std::size_t done = 0;
      while (done < n) {
        ssize_t w = writeRetrying(master, chunk.data() + done, n - done);
        if (w <= 0) return;
        done += static_cast<std::size_t>(w);
      }
      sent += n;
    }
  });
}

// The reception handler's loop: end test, then one byte at a time.
Result throughThePort(int master, const std::string& slave, std::size_t total) {
  EventLoop loop;
  FoundSettingsRegistry found;
  std::uint64_t notes = 0;
  SerialPort port(1, {slave, found}, loop, [&] {
    ++notes;
    return true;
  });
  port.open("9600,N,8,1,DS0,CS0,CD0");

  Result r;
  std::thread writer = startWriter(master, total);
  auto start = std::chrono::steady_clock::now();
  double cpuStart = threadCpuSeconds();
  std::uint64_t sleepsStart = loop.sleeps();
  while (r.bytes < total) {
    if (port.atEnd()) {
      loop.waitForActivity();
      continue;
    }
    if (port.readByte() != patternAt(r.bytes)) ++r.wrong;
    ++r.bytes;
  }
  r.cpuSeconds = threadCpuSeconds() - cpuStart;
  r.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.wakeUps = loop.sleeps() - sleepsStart;
  writer.join();
  if (notes != total)
    std::printf("serial-data notes: %llu for %zu bytes\n", static_cast<unsigned long long>(notes), total);
  port.close();
  return r;
}

// What `cat` does: large reads, and poll when nothing waits.
Result plainReadLoop(int master, const std::string& slave, std::size_t total) {
  UniqueFd fd(::open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
  termios raw{};
  ::tcgetattr(fd.get(), &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(fd.get(), TCSANOW, &raw);
  ::tcflush(fd.get(), TCIFLUSH);

  Result r;
  std::vector<std::uint8_t> buffer(std::size_t{128} * 1024);
  std::thread writer = startWriter(master, total);
  auto start = std::chrono::steady_clock::now();
  double cpuStart = threadCpuSeconds();
  while (r.bytes < total) {
    ssize_t n = readRetrying(fd.get(), buffer.data(), buffer.size());
    if (n > 0) {
      for (ssize_t i = 0; i < n; ++i) {
        if (buffer[static_cast<std::size_t>(i)] != patternAt(r.bytes + static_cast<std::size_t>(i)))
          ++r.wrong;
      }
      r.bytes += static_cast<std::size_t>(n);
      continue;
    }
    pollfd p{fd.get(), POLLIN, 0};
    ::poll(&p, 1, -1);
    ++r.wakeUps;
  }
  r.cpuSeconds = threadCpuSeconds() - cpuStart;
  r.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  writer.join();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 16;
  if (mib == 0) mib = 16;
  std::size_t total = mib * kMiB;

  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY));
  char name[128];
  if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0 ||
      ::ptsname_r(master.get(), name, sizeof name) != 0) {
    std::fprintf(stderr, "no pty\n");
    return 1;
  }
  // The slave is held open between the two runs so the pty stays the same.
  UniqueFd holder(::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK));

  Result port = throughThePort(master.get(), name, total);
  Result plain = plainReadLoop(master.get(), name, total);
  report("pty -> ring -> readByte", port);
  report("pty -> read() loop, 128 KiB reads", plain);
  std::printf("the port reads at %.2fx the plain loop's rate for %.2fx its CPU per MiB\n",
              (port.bytes / port.wallSeconds) / (plain.bytes / plain.wallSeconds),
              (port.cpuSeconds / port.bytes) / (plain.cpuSeconds / plain.bytes));
  return port.wrong == 0 && plain.wrong == 0 ? 0 : 1;
}
