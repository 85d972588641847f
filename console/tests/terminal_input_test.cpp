// The terminal's bytes read on the event loop and handed on as keys, with a
// real pty standing in for the user's terminal: keys in typed order, a lone
// ESC as Esc only after its timeout, and a terminal that hangs up ending the
// program at once without waiting for bell tones.

#include "console/terminal_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "console/tests/key_names.h"
#include "events/errors.h"
#include "events/event_loop.h"
#include "platform/fd.h"
#include "platform/testing/pty.h"

namespace sorvel {
namespace {

using namespace std::chrono_literals;

constexpr auto kGiveUpAfter = 2s;

using testing::ch;
using testing::kEnter;

class TerminalInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As the program's terminal owner leaves it: bytes as typed, at once.
    termios raw{};
    ASSERT_EQ(::tcgetattr(slave_.get(), &raw), 0);
    ::cfmakeraw(&raw);
    ASSERT_EQ(::tcsetattr(slave_.get(), TCSANOW, &raw), 0);
  }

  void type(std::string_view bytes) { pty_.send(bytes); }

  // Runs the loop until `done` holds or the wait runs out.
  void runUntil(const std::function<bool()>& done) {
    const TimePoint giveUp = Clock::now() + kGiveUpAfter;
    while (!done() && Clock::now() < giveUp) loop_.runOnce(giveUp);
  }

  // Runs the loop for `span`, whatever arrives.
  void runFor(Duration span) {
    const TimePoint end = Clock::now() + span;
    while (Clock::now() < end) loop_.runOnce(end);
  }

  std::unique_ptr<TerminalInput> makeInput(TerminalFlavour flavour = TerminalFlavour::Standard) {
    return std::make_unique<TerminalInput>(loop_, slave_.get(), flavour,
                                           [this](const Key& key) { keys_.push_back(key); });
  }

  testing::Pty pty_;
  UniqueFd slave_ = pty_.openSlave();
  EventLoop loop_;
  std::vector<Key> keys_;
};

TEST_F(TerminalInputTest, TypedBytesArriveAsKeysInTypedOrder) {
  auto input = makeInput();
  type("ab\x1bOP\x7f\r\n\x03z");
  runUntil([&] { return keys_.size() >= 7; });
  EXPECT_EQ(keys_, (std::vector<Key>{ch('a'), ch('b'), Key{KeyKind::F1, 0}, Key{KeyKind::Backspace, 0},
                                     kEnter, Key{KeyKind::Break, 0}, ch('z')}));
}

TEST_F(TerminalInputTest, TheFlavourDecidesWhatCsi23Is) {
  auto rxvt = makeInput(TerminalFlavour::ShiftF1IsCsi23);
  type("\x1b[23~");
  runUntil([&] { return !keys_.empty(); });
  EXPECT_EQ(keys_, (std::vector<Key>{Key{KeyKind::F1, 0}}));
}

TEST_F(TerminalInputTest, ALoneEscBecomesEscOnlyAfterItsTimeout) {
  auto input = makeInput();
  const TimePoint typedAt = Clock::now();
  type("x\x1b");
  runUntil([&] { return keys_.size() >= 2; });
  ASSERT_EQ(keys_, (std::vector<Key>{ch('x'), Key{KeyKind::Escape, 0}}));
  EXPECT_GE(Clock::now() - typedAt, KeyDecoder::kEscapeTimeout);
}

TEST_F(TerminalInputTest, ACutOffSequenceIsDroppedAtItsTimeoutAndTypingGoesOn) {
  auto input = makeInput();
  type("\x1b[1;");
  // Nothing arrives while the sequence waits; after the timeout it is gone.
  runFor(2 * KeyDecoder::kEscapeTimeout);
  EXPECT_EQ(keys_, std::vector<Key>{});
  type("ok");
  runUntil([&] { return keys_.size() >= 2; });
  EXPECT_EQ(keys_, (std::vector<Key>{ch('o'), ch('k')}));
}

TEST_F(TerminalInputTest, AHungUpTerminalEndsTheProgramWithoutBellTones) {
  auto input = makeInput();
  type("a");
  runUntil([&] { return !keys_.empty(); });
  pty_.closeMaster();  // the window closed
  bool ended = false;
  bool playBells = true;
  try {
    runFor(kGiveUpAfter);
  } catch (const ProgramEnd& end) {
    ended = true;
    playBells = end.playBells;
  }
  EXPECT_TRUE(ended);
  EXPECT_FALSE(playBells);
  EXPECT_EQ(keys_, std::vector<Key>{ch('a')});
}

// Another process (a shell job, a stray cat) may take the bytes between the
// wake-up and the read.  The read must then find nothing and return, or the
// whole program (the serial line with it) would stop inside read(2).  Two
// thieves, watched before and after the input, so one of them runs first
// whatever order the kernel reports the ready descriptors in.
TEST_F(TerminalInputTest, BytesTakenByAnotherReaderFirstLeaveTheLoopRunning) {
  EXPECT_EXIT(
      {
        ::alarm(5);  // a read that blocks ends the child with SIGALRM
        UniqueFd thiefBefore = pty_.openSlave(O_NONBLOCK);
        UniqueFd thiefAfter = pty_.openSlave(O_NONBLOCK);
        std::string stolen;
        auto steal = [&stolen](int fd) {
          char buffer[64];
          ssize_t n = 0;
          while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
            stolen.append(buffer, static_cast<std::size_t>(n));
        };
        loop_.watch(thiefBefore.get(), POLLIN, [&](short) { steal(thiefBefore.get()); });
        auto input = makeInput();
        loop_.watch(thiefAfter.get(), POLLIN, [&](short) { steal(thiefAfter.get()); });
        int shared = ::fcntl(slave_.get(), F_GETFL);
        type("a");
        runUntil([&] { return !stolen.empty() || !keys_.empty(); });
        loop_.runOnce(Clock::now() + 20ms);
        const bool sharedUntouched = ::fcntl(slave_.get(), F_GETFL) == shared;
        std::_Exit(stolen == "a" && keys_.empty() && sharedUntouched ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace sorvel
