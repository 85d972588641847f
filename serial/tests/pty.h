#pragma once
// The serial tests' helpers around the shared test pty: the settings and the
// unread bytes of the line as the kernel holds them, a fresh temp directory,
// and the count of open descriptors.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/testing/pty.h"
#include "platform/testing/temp_dir.h"

namespace sorvel::testing {

inline termios termiosOf(int fd) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) throw std::runtime_error("tcgetattr failed");
  return t;
}

// Sets the line as a user's shell would leave it (echo, line editing, 600
// bit/s), so that a restore can be seen; returns the settings as the kernel
// then holds them.
inline termios setFoundSettings(int fd) {
  termios found = termiosOf(fd);
  found.c_lflag |= ECHO | ICANON;
  cfsetospeed(&found, B600);
  if (::tcsetattr(fd, TCSANOW, &found) != 0) throw std::runtime_error("tcsetattr failed");
  return termiosOf(fd);
}

// Bytes the kernel holds unread on the slave side.
inline int bytesWaiting(int fd) {
  int n = 0;
  ::ioctl(fd, TIOCINQ, &n);
  return n;
}

inline std::size_t openFdCount() {
  std::size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  return count;
}

}  // namespace sorvel::testing
