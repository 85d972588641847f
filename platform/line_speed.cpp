#include "platform/line_speed.h"

// Only the kernel's headers: <sys/ioctl.h> and <termios.h> bring glibc's
// struct termios, which clashes with <asm/termbits.h>.
#include <asm/ioctls.h>
#include <asm/termbits.h>

#include <cerrno>

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept;

namespace sorvel {

namespace {

int retryingEintr(int fd, unsigned long request, termios2* settings) {
  for (;;) {
    const int rc = ::ioctl(fd, request, settings);
    if (rc == 0 || errno != EINTR) return rc;
  }
}

}  // namespace

int setLineSpeed(int fd, std::uint32_t bitsPerSecond) noexcept {
  termios2 settings{};
  if (retryingEintr(fd, TCGETS2, &settings) != 0) return -1;
  // The input speed follows the output speed when its own bits say B0.
  settings.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  settings.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  settings.c_ispeed = bitsPerSecond;
  settings.c_ospeed = bitsPerSecond;
  return retryingEintr(fd, TCSETS2, &settings);
}

std::optional<std::uint32_t> lineSpeed(int fd) noexcept {
  termios2 settings{};
  if (retryingEintr(fd, TCGETS2, &settings) != 0) return std::nullopt;
  return settings.c_ospeed;
}

}  // namespace sorvel
