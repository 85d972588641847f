/*
 * Lets channel tests script a serial line and run code in a forked process. The fake line keeps
 * bytes and errors in one queue, in order of arrival: receive and failNextRead fill it, readByte
 * and takeHeldByte empty it. A child's outcome comes back as text through a pipe, and a timeout or
 * an abnormal end becomes a message too.
 */
#include "channels/tests/test_support.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace sorvel::testing {

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

void FakeSerialLine::open(std::string_view settingsText) {
  // Recorded before the checks, so a refused open is listed as well.
  openedWith.emplace_back(settingsText);
  if (open_) raiseError(err::FileAlreadyOpen, kFakeLineLocation);
  if (openFailure != err::None) raiseError(openFailure, kFakeLineLocation);
  open_ = true;
}

void FakeSerialLine::close() noexcept {
  open_ = false;
  ++closes;
  if (closeLog_ != nullptr) closeLog_->push_back(name_);
}

void FakeSerialLine::receive(std::string_view bytes) {
  // The cast keeps high bytes positive: 0xFF is queued as 255, not as -1, which would mean error
  // 1.
  for (char byte : bytes) received_.push_back(static_cast<std::uint8_t>(byte));
}

// Errors queued ahead of the next byte are discarded: from -57, 65 it returns 65 and leaves the
// queue empty.
std::optional<std::uint8_t> FakeSerialLine::takeHeldByte() noexcept {
  while (!received_.empty()) {
    const int next = received_.front();
    received_.pop_front();
    if (next >= 0) return static_cast<std::uint8_t>(next);
  }
  return std::nullopt;
}

void FakeSerialLine::failNextRead(ErrorCode code) { received_.push_back(-static_cast<int>(code)); }

std::uint8_t FakeSerialLine::readByte() {
  if (received_.empty()) {
    ADD_FAILURE() << "read from a line with no byte waiting (the real port would wait)";
    return 0;
  }
  const int next = received_.front();
  // Raised before the pop, so the error stays in front and is raised again until takeHeldByte
  // discards it.
  if (next < 0) raiseError(static_cast<ErrorCode>(-next), kFakeLineLocation);
  received_.pop_front();
  return static_cast<std::uint8_t>(next);
}

namespace {

std::string readAll(int fd, int timeoutSeconds, bool& timedOut) {
  std::string text;
  char buffer[512];
  timedOut = false;
  for (;;) {
    pollfd watch{fd, POLLIN, 0};
    const int ready = ::poll(&watch, 1, timeoutSeconds * 1000);
    if (ready == 0) {
      timedOut = true;
      return text;
    }
    if (ready < 0 && errno == EINTR) continue;
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

// Only the returned text crosses back; what the body changes in memory stays in the child. The
// parent closes its write end so that the child's exit ends the reading, and reads before it
// waits, so a long result cannot block on a full pipe.
std::string runInChild(const std::function<std::string()>& body, int timeoutSeconds) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return std::string("pipe: ") + std::strerror(errno);
  const pid_t child = ::fork();
  if (child < 0) return std::string("fork: ") + std::strerror(errno);
  if (child == 0) {
    ::close(pipeFds[0]);
    std::string result;
    try {
      result = body();
    } catch (const RaisedError& raised) {
      result = "unexpected error " + std::to_string(raised.code) + " at " + std::to_string(raised.location);
    } catch (const std::exception& e) {
      result = std::string("exception: ") + e.what();
    }
    std::size_t done = 0;
    while (done < result.size()) {
      const ssize_t n = ::write(pipeFds[1], result.data() + done, result.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  bool timedOut = false;
  std::string result = readAll(pipeFds[0], timeoutSeconds, timedOut);
  ::close(pipeFds[0]);
  // Must come before waitpid, which would otherwise wait for a child that may never end.
  if (timedOut) ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Tested first, because a killed child would also match the check for an abnormal end.
  if (timedOut) return "the child did not finish in time";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "the child died (status " + std::to_string(status) + ")";
  return result;
}

}  // namespace sorvel::testing
