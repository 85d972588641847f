#pragma once
// A real pty for tests.  As a serial line, the test holds the master end and
// plays the far device while the port opens the slave path; as the user's
// terminal, the program under test gets a slave fd and the test types on the
// master end.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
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
  // The far end goes away.  The kernel frees a pty's number once no fd of
  // either side is open, and a test running beside this one may then get the
  // same /dev/pts path; a slave fd held here keeps the number taken, so a
  // program reopening the path finds it gone, as a pulled adapter is.
  void closeMaster() {
    if (master_ && !numberKept_) numberKept_ = openSlave(O_NONBLOCK);
    master_.reset();
  }

  // An fd of the test's own on the slave side: the terminal a console test
  // hands over, or a second opener that holds the line, reads back its
  // settings or keeps it from hanging up.  `extraFlags` such as O_NONBLOCK.
  UniqueFd openSlave(int extraFlags = 0) const {
    UniqueFd slave(::open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | extraFlags));
    if (!slave) throw std::runtime_error("no pty slave");
    return slave;
  }

  // Plays the far device: every byte onto the line, in order.
  void send(std::string_view bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = writeRetrying(master_.get(), bytes.data() + done, bytes.size() - done);
      if (n <= 0) throw std::runtime_error("pty write failed");
      done += static_cast<std::size_t>(n);
    }
  }
  void write(const std::vector<std::uint8_t>& bytes) const {
    send(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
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
  UniqueFd numberKept_;
  std::string slavePath_;
};

}  // namespace sorvel::testing
