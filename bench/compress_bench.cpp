// --compress: the ratio and the CPU per MB of compressing one archive (frames
// of 1 MiB, the program's level) on a console-like stream of text lines and
// on random bytes, in this thread, with the file in the page cache.
//
//   build/bench/compress_bench [MiB]

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "channels/compressed_file.h"

namespace {

namespace fs = std::filesystem;

// A board's console: kernel-style lines with time stamps, a few kinds of
// message with numbers that change, now and then a burst of a log dump.
std::string consoleStream(std::size_t size) {
  static const char* const kinds[] = {
      "eth0: link up, 100 Mbps, full duplex, lpa 0x%04X",
      "usb 1-1.%u: new high-speed USB device number %u using ehci-pci",
      "app[%u]: sensor t=%u.%u C rh=%u%% state=OK",
      "EXT4-fs (mmcblk0p%u): mounted filesystem with ordered data mode",
      "watchdog: tick %u, load %u.%02u, free %u kB",
      "modbus: request id=%u addr=%u len=%u crc=0x%04X",
  };
  std::mt19937 random(7);
  std::string text;
  text.reserve(size + 256);
  char line[256];
  double clock = 0;
  while (text.size() < size) {
    clock += (random() % 5000) / 1e4;
    const unsigned kind = random() % 6;
    int n = std::snprintf(line, sizeof line, "[%12.6f] ", clock);
    n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), kinds[kind], random() % 65536,
                       random() % 100, random() % 10, random() % 100);
    text.append(line, static_cast<std::size_t>(n));
    text += "\r\n";
  }
  text.resize(size);
  return text;
}

std::string randomBytes(std::size_t size) {
  std::mt19937_64 random(11);
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t word = random();
    for (int b = 0; b < 8; ++b) bytes[i + static_cast<std::size_t>(b)] = static_cast<char>(word >> (8 * b));
  }
  return bytes;
}

double threadCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void measure(const char* name, const std::string& bytes, const fs::path& dir) {
  const fs::path plain = dir / "cap.bin.20261225T100000Z";
  std::ofstream(plain, std::ios::binary) << bytes;
  const double before = threadCpuSeconds();
  const sorvel::CompressResult result = sorvel::compressArchiveFile(
      plain.string(), plain.string() + ".zst", (dir / ".cap.bin.20261225T100000Z.zst.partial").string(),
      [] { return false; });
  const double cpu = threadCpuSeconds() - before;
  if (result.outcome != sorvel::CompressOutcome::Done) {
    std::fprintf(stderr, "%s: the compression failed (errno %d)\n", name, result.error);
    std::exit(1);
  }
  const double mb = static_cast<double>(result.bytes) / 1e6;
  std::printf("%-14s %8.1f MB -> %8.2f MB: ratio %5.2f, CPU %.3f s (%.1f ms per MB)\n", name, mb,
              static_cast<double>(result.compressed) / 1e6,
              static_cast<double>(result.bytes) / static_cast<double>(result.compressed), cpu,
              cpu * 1000 / mb);
  fs::remove(plain.string() + ".zst");
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  const std::size_t size = mib << 20;
  char pattern[] = "/tmp/sorvel-compress-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path dir = pattern;
  measure("console text", consoleStream(size), dir);
  measure("random bytes", randomBytes(size), dir);
  fs::remove_all(dir);
  return 0;
}
