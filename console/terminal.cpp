#include "console/terminal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <system_error>

namespace sorvel {
namespace {

constexpr tcflag_t kLocalModesOff = ECHO | ICANON | ISIG | IEXTEN;
// ISTRIP too: a stripped UTF-8 letter would arrive as plain ASCII typing.
constexpr tcflag_t kInputModesOff = IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP;

// The settings a crash-signal handler puts back.  Written before the fd is
// published, so a handler that sees the fd sees whole settings.
termios crashSettings{};
std::atomic<int> crashFd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler reads crashFd");

termios rawSettings(const termios& found) {
  termios raw = found;
  raw.c_lflag &= ~kLocalModesOff;
  raw.c_iflag &= ~kInputModesOff;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  return raw;
}

// tcsetattr succeeds when any one change took, so the result is read back.
bool rawInEffect(const termios& now) {
  return (now.c_lflag & kLocalModesOff) == 0 && (now.c_iflag & kInputModesOff) == 0 && now.c_cc[VMIN] == 1 &&
         now.c_cc[VTIME] == 0;
}

int setRetrying(int fd, const termios& settings) noexcept {
  for (;;) {
    if (::tcsetattr(fd, TCSANOW, &settings) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

[[noreturn]] void fail(int error, const char* what) {
  throw std::system_error(std::error_code(error, std::generic_category()), what);
}

// Opens `path` and keeps it only when it is the very terminal behind `fd`
// (a name from ttyname can be stale in a container).
UniqueFd openIfSameTerminal(const char* path, int flags, const struct stat& terminal) {
  UniqueFd fd(::open(path, flags | O_NOCTTY | O_CLOEXEC));
  struct stat opened {};
  if (!fd || ::fstat(fd.get(), &opened) != 0) return UniqueFd{};
  if (!S_ISCHR(opened.st_mode) || opened.st_rdev != terminal.st_rdev) return UniqueFd{};
  return fd;
}

UniqueFd openOwnOutput(int outputFd) {
  errno = 0;
  if (UniqueFd fd = openOwnDescription(outputFd, O_WRONLY | O_NONBLOCK)) return fd;
  fail(errno != 0 ? errno : ENOTTY, "cannot open the terminal for output");
}

}  // namespace

UniqueFd openOwnDescription(int fd, int flags) {
  struct stat terminal {};
  if (::fstat(fd, &terminal) != 0) return UniqueFd{};
  char name[PATH_MAX];
  if (::ttyname_r(fd, name, sizeof name) == 0) {
    if (UniqueFd own = openIfSameTerminal(name, flags, terminal)) return own;
  }
  char procPath[64];
  std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", fd);
  return openIfSameTerminal(procPath, flags, terminal);
}

Terminal::Terminal(int inputFd, int outputFd) : inputFd_(inputFd) {
  if (::tcgetattr(inputFd_, &found_) != 0) fail(errno, "cannot read the terminal's settings");
  raw_ = rawSettings(found_);
  output_ = openOwnOutput(outputFd);
  if (!reapply()) {
    const int error = errno;
    restore();
    fail(error, "the terminal refuses raw input");
  }
}

Terminal::~Terminal() { restore(); }

bool Terminal::reapply() noexcept {
  crashSettings = found_;
  crashFd.store(inputFd_, std::memory_order_release);
  rawInForce_ = true;
  if (const int error = setRetrying(inputFd_, raw_); error != 0) {
    errno = error;
    return false;
  }
  termios now{};
  if (::tcgetattr(inputFd_, &now) != 0) return false;
  if (!rawInEffect(now)) {
    errno = EINVAL;
    return false;
  }
  return true;
}

void Terminal::restore() noexcept {
  if (!rawInForce_) return;
  // TCSANOW: a terminal that has stopped reading must not hold up the exit.
  setRetrying(inputFd_, found_);
  rawInForce_ = false;
  crashFd.store(-1, std::memory_order_release);
}

void Terminal::dropTypedAhead() const noexcept { ::tcflush(inputFd_, TCIFLUSH); }

bool Terminal::bothAreTerminals(int inputFd, int outputFd) {
  return ::isatty(inputFd) == 1 && ::isatty(outputFd) == 1;
}

void Terminal::restoreAfterCrash() noexcept {
  const int fd = crashFd.exchange(-1, std::memory_order_acquire);
  if (fd >= 0) ::tcsetattr(fd, TCSANOW, &crashSettings);
}

}  // namespace sorvel
