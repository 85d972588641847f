// Runs inside the USB guest and times each return of the adapter: from the
// moment its name (the node or a by-id link) appears to the moment the capture
// file grows.  Both clocks are the guest's own, so the host's scheduling does
// not enter the figure.
//
//   usb-replug-watch NAME FILE
//
// Prints one line per return, "first_byte_us=N", or "no_byte" when the name
// went away again before the file grew.  It polls every millisecond: a test
// tool whose own resolution is all that matters, and the name's directories
// come and go with the adapter (udev removes /dev/serial/by-id), which stat
// sees without any watch to re-arm.  Runs until a signal ends it.

#include <sys/stat.h>

#include <cstdio>
#include <ctime>

namespace {

constexpr long pollNanoseconds = 1'000'000;

bool present(const char* name) {
  struct stat status {};
  return lstat(name, &status) == 0;
}

long long fileSize(const char* file) {
  struct stat status {};
  return stat(file, &status) == 0 ? static_cast<long long>(status.st_size) : -1;
}

long long nowMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

void waitOnePoll() {
  const timespec step{0, pollNanoseconds};
  nanosleep(&step, nullptr);
}

void waitForAppearance(const char* name) {
  while (!present(name)) waitOnePoll();
}

// Until the file grows past its size at the return, or the name is gone again.
void timeFirstByte(const char* name, const char* file) {
  const long long appeared = nowMicroseconds();
  const long long sizeThen = fileSize(file);
  while (fileSize(file) <= sizeThen) {
    if (!present(name)) {
      std::printf("no_byte\n");
      std::fflush(stdout);
      return;
    }
    waitOnePoll();
  }
  std::printf("first_byte_us=%lld\n", nowMicroseconds() - appeared);
  std::fflush(stdout);
}

void waitForDisappearance(const char* name) {
  while (present(name)) waitOnePoll();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: usb-replug-watch NAME FILE\n");
    return 2;
  }
  const char* name = argv[1];
  const char* file = argv[2];
  // The name is there when the watch starts: that is not a return.
  waitForDisappearance(name);
  for (;;) {
    waitForAppearance(name);
    timeFirstByte(name, file);
    waitForDisappearance(name);
  }
}
