#pragma once
// A real pty to stand in for a serial line in tests: the test holds the
// master end and plays the far device; the slave path is what the port opens.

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

namespace sorvel::testing {

class Pty {
 public:
  Pty() : master_(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    if (!master_ || ::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0) {
      throw std::runtime_error("no pty");
    }
    char name[128];
    if (::ptsname_r(master_.get(), name, sizeof name) != 0) throw std::runtime_error("no pty name");
    slavePath_ = name;
  }

  const std::string& slavePath() const { return slavePath_; }
  int master() const { return master_.get(); }
  void closeMaster() { master_.reset(); }

  void write(const std::vector<std::uint8_t>& bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = writeRetrying(master_.get(), bytes.data() + done, bytes.size() - done);
      if (n <= 0) throw std::runtime_error("pty write failed");
      done += static_cast<std::size_t>(n);
    }
  }

  // What the line sent to the far end: up to `count` bytes, waiting at most
  // `limit` for them.
  std::vector<std::uint8_t> readFromLine(std::size_t count, std::chrono::milliseconds limit) const {
    std::vector<std::uint8_t> got;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
      pollfd p{master_.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      std::uint8_t buf[256];
      ssize_t n = ::read(master_.get(), buf, std::min(sizeof buf, count - got.size()));
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
    return got;
  }

 private:
  UniqueFd master_;
  std::string slavePath_;
};

// An fd of the test's own on the slave side, for reading back what the port
// set and for holding its lock.
inline UniqueFd openSide(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
}

inline termios termiosOf(int fd) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) throw std::runtime_error("tcgetattr failed");
  return t;
}

// Bytes the kernel holds unread on the slave side.
inline int bytesWaiting(int fd) {
  int n = 0;
  ::ioctl(fd, TIOCINQ, &n);
  return n;
}

// A fresh directory under /tmp, removed with all it holds.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/sorvel-serial-XXXXXX";
    if (::mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = name;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::size_t openFdCount() {
  std::size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  return count;
}

}  // namespace sorvel::testing
