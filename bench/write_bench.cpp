// How much the channel layer adds to a captured byte: writeString of one byte
// to an Append file against a bare one-byte write(2) to another file, in
// interleaved rounds so both see the same machine state.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "channels/channel_table.h"

namespace {

using Clock = std::chrono::steady_clock;

// Odd, so that the median is a measured round and not a point between two.
constexpr int kRounds = 21;
constexpr int kWritesPerRound = 100000;

// The benchmark opens no serial port.
class NoSerialLine : public sorvel::SerialLine {
 public:
  bool isOpen() const override { return false; }
  void open(std::string_view /*settingsText*/) override {
    sorvel::raiseError(sorvel::err::DeviceUnavailable, 0);
  }
  void close() noexcept override {}
  // A reader that tests for the end first never gets as far as readByte, whose 0 is only a filler.
  bool atEnd() override { return true; }
  std::uint8_t readByte() override { return 0; }
  void writeByte(std::uint8_t /*byte*/) override {}
  bool lineFeedFlag() const override { return false; }
};

// Times the whole round with two clock reads, spreading their cost over 100000 calls. Taking the
// callable as a template parameter avoids an indirect call that would weigh on both results.
template <class Write>
double nanosecondsPerCall(Write&& write) {
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < kWritesPerRound; ++i) write(i);
  const std::chrono::duration<double, std::nano> spent = Clock::now() - start;
  return spent.count() / kWritesPerRound;
}

// Sorts its own copy, leaving the caller's rounds in order. The list must not be empty; with 21
// values it picks index 10, so a few disturbed rounds hardly move the result.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string base = argc > 1 ? argv[1] : std::filesystem::temp_directory_path().string();
  std::string pattern = base + "/sorvel-write-bench-XXXXXX";
  // mkdtemp replaces the X's in place, so from here on the string holds the real directory name.
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = pattern;
  const std::string channelFile = (dir / "channel.dat").string();
  const std::string bareFile = (dir / "bare.dat").string();

  // Declared before the table, which is given both lines, so that they outlive it.
  NoSerialLine com1;
  NoSerialLine com2;
  sorvel::ChannelTable table([](std::string_view) {}, com1, com2);
  table.openChannel("A", 2, channelFile, 128);
  const int bare = ::open(bareFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (bare < 0) {
    std::perror("open");
    return 1;
  }

  std::vector<double> channelNs;
  std::vector<double> bareNs;
  for (int round = 0; round < kRounds; ++round) {
    channelNs.push_back(nanosecondsPerCall([&](int i) {
      // Keeps the low 8 bits, so both sides write the same repeating run of 256 byte values.
      const char byte = static_cast<char>(i);
      table.writeString(2, std::string_view(&byte, 1));
    }));
    bareNs.push_back(nanosecondsPerCall([&](int i) {
      const char byte = static_cast<char>(i);
      // A failed write would otherwise be timed as if it were a real one.
      if (::write(bare, &byte, 1) != 1) std::abort();
    }));
  }
  const double channel = median(channelNs);
  const double plain = median(bareNs);
  std::printf("writeString, 1 byte, Append file: %.1f ns/call (median of %d rounds of %d)\n", channel,
              kRounds, kWritesPerRound);
  std::printf("bare write(2), 1 byte:            %.1f ns/call\n", plain);
  // Medians of 110 and 100 ns print +10.0%; a negative figure means the channel's median was the
  // lower one.
  std::printf("overhead of the channel layer:    %+.1f%% (target within 10%%)\n",
              (channel / plain - 1.0) * 100.0);

  table.closeAllChannels();
  ::close(bare);
  // With an error code passed in, a failed removal does not throw once the results are out.
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
