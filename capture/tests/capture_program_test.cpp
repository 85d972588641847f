// The capture program's main line and handlers on real parts: a temp dir for
// the capture file, a pty as the serial line, scripted keys and a tick clock
// that runs instantly (the only fake: the pause would otherwise take 2 s).

#include "capture/capture_program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "capture/texts.h"
#include "console/console.h"
#include "events/keyboard_hook.h"
#include "platform/testing/pty.h"
#include "serial/serial_port.h"

namespace sorvel {
namespace {

namespace fs = std::filesystem;

// Ticks that pass at once; a callback sees each wait, so a test can act
// during the pause (press F1, look at the screen, stop after n restarts).
class InstantTicks : public TickSource {
 public:
  std::uint64_t currentTick() override { return tick_; }
  explicit InstantTicks(EventLoop& loop) : loop_(loop) {}
  void waitForTickAfter(std::uint64_t tick) override {
    loop_.pollNow();  // keys, bytes and signals still arrive during the pause
    tick_ = tick + 1;
    ++waits;
    if (onWait) onWait();
  }
  std::uint64_t waits = 0;
  std::function<void()> onWait;

 private:
  EventLoop& loop_;
  std::uint64_t tick_ = 1000;
};

using testing::Pty;

class CaptureProgramTest : public ::testing::Test {
 protected:
  CaptureProgramTest() {
    char pattern[] = "/tmp/sorvel-capture-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    oldDir_ = fs::current_path();
    fs::current_path(dir_);
    ::setenv("SORVEL_COM1", pty_.slavePath().c_str(), 1);
    ::setenv("SORVEL_COM2", (dir_ / "no-such-port").c_str(), 1);
  }
  ~CaptureProgramTest() override {
    fs::current_path(oldDir_);
    fs::remove_all(dir_);
  }

  void type(std::string_view text) {
    for (unsigned char c : text) hook_.onKey(Key{KeyKind::Character, c});
  }
  void enter() { hook_.onKey(Key{KeyKind::Enter, 13}); }
  void pressF1() { hook_.onKey(Key{KeyKind::F1, 0}); }
  // F1 and Enter once the program waits for a key again (the next dialogue).
  void quitAtTheNextPrompt() {
    loop_.schedule(Clock::now(), [this] {
      pressF1();
      enter();
    });
  }

  // Runs the program until it ends; true when it ended by endProgram.
  bool runToEnd() {
    try {
      program_.run();
    } catch (const ProgramEnd&) {
      return true;
    }
    return false;
  }

  // Presses F1 once `ready` holds, checking every few milliseconds.
  void pressF1When(const std::function<bool()>& ready) {
    loop_.schedule(Clock::now() + std::chrono::milliseconds(5), [this, ready] {
      if (ready() || Clock::now() > giveUpAt_) {
        pressF1();
      } else {
        pressF1When(ready);
      }
    });
  }

  std::string fileContents(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  std::string row(int r) const { return screen_.rowText(r); }

  Pty pty_;
  fs::path dir_;
  fs::path oldDir_;
  EventLoop loop_;
  ScreenModel screen_;
  KeyQueue keys_;
  EventTraps traps_;
  ErrorTrap errorTrap_;
  KeyboardHook hook_{traps_, keys_};
  Console console_{screen_, keys_, traps_.breakRequest(), loop_, [] {}};
  InstantTicks ticks_{loop_};
  SerialPort com1_{1, loop_, [this] { return traps_.noteEvent(serialPortEvent(1)); }};
  SerialPort com2_{2, loop_, [this] { return traps_.noteEvent(serialPortEvent(2)); }};
  ChannelTable channels_{[this](std::string_view item) { console_.printWithoutBreakTest(item); }, com1_,
                         com2_};
  CaptureProgram program_{{console_, traps_, errorTrap_, channels_, ticks_, loop_}};
  TimePoint giveUpAt_ = Clock::now() + std::chrono::seconds(20);
};

TEST_F(CaptureProgramTest, TwoEntersCaptureIntoTheDefaultFileAndF1Ends) {
  enter();
  enter();
  std::string sent;
  for (int i = 0; i < 256; ++i) sent.push_back(static_cast<char>(i));
  loop_.schedule(Clock::now(), [&] { pty_.send(sent); });
  pressF1When([&] { return fileContents("sorvel.dat").size() >= sent.size(); });

  EXPECT_TRUE(runToEnd());
  EXPECT_EQ(fileContents("sorvel.dat"), sent);
  EXPECT_EQ(row(10).substr(34, 10), "sorvel.dat");
  EXPECT_EQ(row(11).substr(34, 15), "COM1:4800,n,8,1");
  EXPECT_EQ(row(12), std::string(79, '-') + " ");
  // Only 32..126 echoed, from row 13 column 1, wrapping at column 80.
  std::string printable;
  for (int c = 32; c < 127; ++c) printable.push_back(static_cast<char>(c));
  EXPECT_EQ(row(13), printable.substr(0, 80));
  EXPECT_EQ(row(14).substr(0, 15), printable.substr(80));
  EXPECT_FALSE(com1_.isOpen());
  EXPECT_EQ(channels_.openOrder().size(), 0u);
}

TEST_F(CaptureProgramTest, AnExistingCaptureFileIsAppendedTo) {
  { std::ofstream(dir_ / "run.bin", std::ios::binary) << "earlier"; }
  type("run.bin");
  enter();
  type("COM1:9600,e,7,2");
  enter();
  loop_.schedule(Clock::now(), [&] { pty_.send("\xC1\x41z"); });
  pressF1When([&] { return fileContents("run.bin").size() >= 10; });
  EXPECT_TRUE(runToEnd());
  // Seven data bits: 0xC1 arrives as 0x41.
  EXPECT_EQ(fileContents("run.bin"), "earlierAAz");
}

// A long answer must not push the program's ",DS0,CS0,CD0" past the cut of
// the channel name: the answer's own CS1000 would then wait for CTS, which a
// pty never has, and fail with 24.
TEST_F(CaptureProgramTest, ALongSettingsAnswerKeepsTheSuffixThatWaitsForNoModemLine) {
  const std::string answer = "COM1:4800,n,8,1" + std::string(229, ' ') + ",CS1000";
  ASSERT_EQ(answer.size(), 251u);
  enter();
  type(answer);
  enter();
  loop_.schedule(Clock::now(), [&] { pty_.send("ok"); });
  pressF1When([&] { return fileContents("sorvel.dat").size() >= 2; });
  ErrorCode failure = err::None;
  ticks_.onWait = [&] {
    if (ticks_.waits == 1) failure = errorTrap_.currentCode();
    if (ticks_.waits == 36) quitAtTheNextPrompt();
  };
  EXPECT_TRUE(runToEnd());
  EXPECT_EQ(failure, err::None);
  EXPECT_EQ(fileContents("sorvel.dat"), "ok");
}

TEST_F(CaptureProgramTest, MalformedSettingsShowTheFileNameMessageAndRestart) {
  enter();
  type("COM1:4800,n,8");  // the suffix then lands in the stop-bits field
  enter();
  std::string rowSixDuringPause;
  ticks_.onWait = [&] {
    if (ticks_.waits == 1) rowSixDuringPause = row(6);
    if (ticks_.waits == 36) quitAtTheNextPrompt();
  };
  EXPECT_TRUE(runToEnd());
  EXPECT_EQ(rowSixDuringPause.substr(0, texts::fileNameMessage.size()), texts::fileNameMessage);
  EXPECT_EQ(rowSixDuringPause.substr(25, 8), "TARKISTA");
  EXPECT_EQ(program_.restarts(), 1u);
  // The capture file was created before the port failed.
  EXPECT_TRUE(fs::exists(dir_ / "sorvel.dat"));
}

TEST_F(CaptureProgramTest, FailuresWithoutAMessageLeaveRowSixAlone) {
  type("no-such-dir/file");  // 76: no message
  enter();
  enter();
  std::string rowSix;
  ticks_.onWait = [&] {
    if (ticks_.waits == 1) rowSix = row(6);
    if (ticks_.waits == 36) quitAtTheNextPrompt();
  };
  EXPECT_TRUE(runToEnd());
  EXPECT_EQ(rowSix, std::string(80, ' '));
  EXPECT_EQ(program_.restarts(), 1u);
}

TEST_F(CaptureProgramTest, F1DuringThePauseEndsWithinATick) {
  type("no-such-dir/file");
  enter();
  enter();
  ticks_.onWait = [&] {
    if (ticks_.waits == 3) pressF1();
  };
  EXPECT_TRUE(runToEnd());
  EXPECT_EQ(ticks_.waits, 3u);
  EXPECT_EQ(program_.restarts(), 0u);
}

TEST_F(CaptureProgramTest, APulledLineShowsTheLineMessageAndKeepsWhatArrived) {
  enter();
  enter();
  // The kernel drops what a line held unread when it hangs up, so the cable
  // is pulled once the program has taken the bytes.
  loop_.schedule(Clock::now(), [&] { pty_.send("abc"); });
  std::function<void()> pullWhenTaken = [&] {
    if (fileContents("sorvel.dat").size() >= 3 || Clock::now() > giveUpAt_) {
      pty_.closeMaster();
    } else {
      loop_.schedule(Clock::now() + std::chrono::milliseconds(5), pullWhenTaken);
    }
  };
  loop_.schedule(Clock::now(), pullWhenTaken);
  std::string rowSix;
  ticks_.onWait = [&] {
    if (ticks_.waits == 1) rowSix = row(6);
    if (ticks_.waits == 36) quitAtTheNextPrompt();
  };
  EXPECT_TRUE(runToEnd());
  EXPECT_EQ(program_.restarts(), 1u);
  EXPECT_EQ(rowSix.substr(0, texts::lineMessage.size()), texts::lineMessage);
  EXPECT_EQ(fileContents("sorvel.dat"), "abc");
}

TEST_F(CaptureProgramTest, AFailureInsideReceptionHoldsItsTrapUntilTheRestart) {
  type("/dev/full");  // every write fails: 61
  enter();
  enter();
  loop_.schedule(Clock::now(), [&] { pty_.send("x"); });
  TrapState duringPause = TrapState::Off;
  std::size_t heldUnread = 0;
  TrapState afterRestart = TrapState::Off;
  ticks_.onWait = [&] {
    if (ticks_.waits == 1) {
      duringPause = traps_.state(serialPortEvent(1));
      pty_.send("more");
    }
    // The port goes on storing what arrives, but the held trap is not taken.
    // The pty hands the bytes over in the kernel's own time, so the pause
    // gives them a real wait; ticks alone pass in no time at all.
    if (ticks_.waits == 30) {
      while (com1_.ring().ringCount() < 4 && Clock::now() < giveUpAt_) {
        loop_.runOnce(Clock::now() + std::chrono::milliseconds(10));
      }
      heldUnread = com1_.ring().ringCount();
    }
    if (ticks_.waits == 36) {
      loop_.schedule(Clock::now(), [&] {
        afterRestart = traps_.state(serialPortEvent(1));
        pressF1();
        enter();
      });
    }
  };
  EXPECT_TRUE(runToEnd());
  EXPECT_EQ(duringPause, TrapState::Held);
  EXPECT_EQ(heldUnread, 4u);
  EXPECT_EQ(afterRestart, TrapState::On);
  EXPECT_EQ(program_.restarts(), 1u);
}

TEST_F(CaptureProgramTest, CtrlCAtAPromptEndsAtOnce) {
  type("half an answer");
  // Pressed while the prompt waits (a break request from before the start is
  // dropped by the start's reset).
  loop_.schedule(Clock::now(), [this] { hook_.onKey(Key{KeyKind::Break, 3}); });
  EXPECT_TRUE(runToEnd());
  EXPECT_FALSE(fs::exists(dir_ / "sorvel.dat"));
  EXPECT_TRUE(keys_.empty());
}

#if !defined(__SANITIZE_ADDRESS__)
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SORVEL_UNDER_ASAN 1
#endif
#endif
#else
#define SORVEL_UNDER_ASAN 1
#endif

TEST_F(CaptureProgramTest, ThousandRestartsInARowDoNotGrowTheHeap) {
#ifdef SORVEL_UNDER_ASAN
  GTEST_SKIP() << "heap figures are the sanitizer's own under AddressSanitizer";
#endif
  constexpr int kRestarts = 1000;
  constexpr int kWarmUp = 20;
  for (int i = 0; i < kRestarts; ++i) {
    type("no-such-dir/file");
    enter();
    enter();
  }
  std::size_t heapAfterWarmUp = 0;
  std::size_t heapAtEnd = 0;
  ticks_.onWait = [&] {
    if (ticks_.waits % 36 != 1) return;
    auto restarts = program_.restarts();
    if (restarts == kWarmUp) heapAfterWarmUp = mallinfo2().uordblks;
    if (restarts == kRestarts - 1) {
      heapAtEnd = mallinfo2().uordblks;
      pressF1();
    }
  };
  EXPECT_TRUE(runToEnd());
  EXPECT_EQ(program_.restarts(), static_cast<std::uint64_t>(kRestarts - 1));
  // The type-ahead queue shrinks as answers are read; nothing else may grow.
  EXPECT_LE(heapAtEnd, heapAfterWarmUp + 4096);
}

}  // namespace
}  // namespace sorvel
