#include "console/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/fd.h"
#include "platform/testing/pty.h"

namespace sorvel {
namespace {

constexpr int kWaitMs = 2000;

bool readable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN) != 0;
}

// Reads what arrives on fd until `count` bytes came or the wait ran out.
std::string readUpTo(int fd, std::size_t count) {
  std::string got;
  char buffer[256];
  while (got.size() < count && readable(fd, kWaitMs)) {
    const ssize_t n = readRetrying(fd, buffer, std::min(sizeof buffer, count - got.size()));
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

bool sameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// A pseudo-terminal standing in for the user's terminal: the test types on
// the master side, the program under test owns the slave.
class TerminalOnPty : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::tcgetattr(slave_.get(), &found_), 0);
    // A new pty starts in the cooked mode a shell leaves behind.
    ASSERT_NE(found_.c_lflag & ICANON, 0u);
    ASSERT_NE(found_.c_lflag & ECHO, 0u);
    ASSERT_NE(found_.c_iflag & ICRNL, 0u);
  }
  termios now() const {
    termios settings{};
    EXPECT_EQ(::tcgetattr(slave_.get(), &settings), 0);
    return settings;
  }
  void type(std::string_view bytes) { pty_.send(bytes); }
  void expectRaw() const {
    const termios raw = now();
    EXPECT_EQ(raw.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
    EXPECT_EQ(raw.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
    EXPECT_EQ(raw.c_cc[VMIN], 1);
    EXPECT_EQ(raw.c_cc[VTIME], 0);
    EXPECT_NE(raw.c_oflag & OPOST, 0u);  // stray diagnostics still get their CR
  }
  void expectAsFound() const { EXPECT_TRUE(sameSettings(now(), found_)); }

  testing::Pty pty_;
  UniqueFd slave_ = pty_.openSlave();
  termios found_{};
};

TEST_F(TerminalOnPty, RawWhileOwnedAndAsFoundAfterwards) {
  {
    Terminal terminal(slave_.get(), slave_.get());
    expectRaw();
    EXPECT_EQ(terminal.inputFd(), slave_.get());
  }
  expectAsFound();
}

TEST_F(TerminalOnPty, KeysArriveOneByOneUntranslatedAndUnechoed) {
  Terminal terminal(slave_.get(), slave_.get());
  // CR stays CR, Ctrl-C, Ctrl-Q, Ctrl-S and Ctrl-V are plain bytes, and a
  // byte comes without waiting for a line end.
  const std::string keys = "\r\x03\x11\x13\x16\x7f\xc3\xa4";
  type(keys);
  EXPECT_EQ(readUpTo(terminal.inputFd(), keys.size()), keys);
  type("a");
  EXPECT_EQ(readUpTo(terminal.inputFd(), 1), "a");
  EXPECT_FALSE(readable(pty_.master(), 50)) << "the terminal echoed the keys";
}

TEST_F(TerminalOnPty, OutputGoesThroughItsOwnNonBlockingDescription) {
  Terminal terminal(slave_.get(), slave_.get());
  ASSERT_GE(terminal.outputFd(), 0);
  EXPECT_NE(terminal.outputFd(), slave_.get());
  EXPECT_NE(::fcntl(terminal.outputFd(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(::fcntl(slave_.get(), F_GETFL) & O_NONBLOCK, 0)
      << "O_NONBLOCK leaked into the shared description";
  EXPECT_NE(::fcntl(terminal.outputFd(), F_GETFD) & FD_CLOEXEC, 0);
  const std::string frame = "\x1b[1;1Hscreen";
  ASSERT_EQ(writeRetrying(terminal.outputFd(), frame.data(), frame.size()),
            static_cast<ssize_t>(frame.size()));
  EXPECT_EQ(readUpTo(pty_.master(), frame.size()), frame);
}

TEST_F(TerminalOnPty, RestoreAndReapplyHandTheTerminalBackAndForth) {
  Terminal terminal(slave_.get(), slave_.get());
  terminal.restore();  // before the process stops
  expectAsFound();
  EXPECT_TRUE(terminal.reapply());  // after SIGCONT
  expectRaw();
  // The shell may have put its own settings back while the program was stopped.
  ASSERT_EQ(::tcsetattr(slave_.get(), TCSANOW, &found_), 0);
  EXPECT_TRUE(terminal.reapply());
  expectRaw();
  terminal.restore();
  terminal.restore();  // a second restore changes nothing
  expectAsFound();
}

TEST_F(TerminalOnPty, DroppedTypeAheadIsNeverRead) {
  Terminal terminal(slave_.get(), slave_.get());
  type("typed ahead");
  ASSERT_TRUE(readable(terminal.inputFd(), kWaitMs));
  terminal.dropTypedAhead();
  EXPECT_FALSE(readable(terminal.inputFd(), 50));
  type("x");
  EXPECT_EQ(readUpTo(terminal.inputFd(), 1), "x");
}

void restoreOnSignal(int /*signal*/) { Terminal::restoreAfterCrash(); }

TEST_F(TerminalOnPty, ACrashSignalHandlerPutsTheSettingsBack) {
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = restoreOnSignal;
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  { Terminal terminal(slave_.get(), slave_.get()); }
  // Once the terminal is handed back, the handler leaves the settings alone.
  termios other = found_;
  other.c_lflag &= ~ECHO;
  ASSERT_EQ(::tcsetattr(slave_.get(), TCSANOW, &other), 0);
  ASSERT_EQ(::raise(SIGUSR1), 0);
  EXPECT_TRUE(sameSettings(now(), other));

  ASSERT_EQ(::tcsetattr(slave_.get(), TCSANOW, &found_), 0);
  {
    Terminal terminal(slave_.get(), slave_.get());
    ASSERT_EQ(::raise(SIGUSR1), 0);
    expectAsFound();
  }
  expectAsFound();
  ::sigaction(SIGUSR1, &previous, nullptr);
}

TEST_F(TerminalOnPty, RawWhateverTheShellLeftSwitchedOn) {
  // Settings a user's stty may have left: each would corrupt or hold up keys.
  termios messy = found_;
  messy.c_iflag |= ISTRIP | IXOFF | INLCR | IGNCR;
  messy.c_lflag |= IEXTEN | ECHONL;
  messy.c_cc[VMIN] = 0;
  messy.c_cc[VTIME] = 5;
  ASSERT_EQ(::tcsetattr(slave_.get(), TCSANOW, &messy), 0);
  found_ = now();
  {
    Terminal terminal(slave_.get(), slave_.get());
    expectRaw();
    type("\xc3\xa4\n\r");  // ISTRIP would make "C$" of the UTF-8 letter
    EXPECT_EQ(readUpTo(terminal.inputFd(), 4), "\xc3\xa4\n\r");
    EXPECT_FALSE(readable(pty_.master(), 50)) << "the terminal echoed the keys";
  }
  expectAsFound();
}

TEST_F(TerminalOnPty, KeysTypedBeforeTheProgramTookTheTerminalAreKept) {
  type("ab\n");
  ASSERT_TRUE(readable(slave_.get(), kWaitMs));
  Terminal terminal(slave_.get(), slave_.get());
  EXPECT_EQ(readUpTo(terminal.inputFd(), 3), "ab\n");
}

TEST_F(TerminalOnPty, OnlyTerminalsCount) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  UniqueFd readEnd(pipeFds[0]);
  UniqueFd writeEnd(pipeFds[1]);
  EXPECT_TRUE(Terminal::bothAreTerminals(slave_.get(), slave_.get()));
  EXPECT_FALSE(Terminal::bothAreTerminals(readEnd.get(), slave_.get()));
  EXPECT_FALSE(Terminal::bothAreTerminals(slave_.get(), writeEnd.get()));
  EXPECT_FALSE(Terminal::bothAreTerminals(-1, slave_.get()));
}

TEST_F(TerminalOnPty, ANonTerminalIsRefusedAndTheTerminalLeftAlone) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  UniqueFd readEnd(pipeFds[0]);
  UniqueFd writeEnd(pipeFds[1]);
  EXPECT_THROW(Terminal(readEnd.get(), slave_.get()), std::system_error);
  EXPECT_THROW(Terminal(slave_.get(), writeEnd.get()), std::system_error);
  expectAsFound();
}

}  // namespace
}  // namespace sorvel
