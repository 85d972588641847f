// For the UART testbed's guest: prints the speed the kernel's 8250 driver
// holds for a tty, by number (TCGETS2), as `speed N`; busybox's stty cannot
// name a speed that has no B constant.  Opens the tty without becoming its
// controlling process and without waiting for carrier.
//
//   line-speed-probe /dev/ttyS0

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/line_speed.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: line-speed-probe TTY\n", stderr);
    return 2;
  }
  const int fd = ::open(argv[1], O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "line-speed-probe: %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  const std::optional<std::uint32_t> speed = sorvel::lineSpeed(fd);
  ::close(fd);
  if (!speed) {
    std::fprintf(stderr, "line-speed-probe: %s: no speed: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  std::printf("speed %u\n", static_cast<unsigned>(*speed));
  return 0;
}
