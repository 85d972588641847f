// The capture program's main line and handlers on real parts: a temp dir for
// the capture file, a pty as the serial line, scripted keys and a tick clock
// that runs instantly (the only fake: the pause would otherwise take 2 s).

#include "capture/capture_program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "capture/keyboard_hook.h"
#include "capture/tests/logfmt_reader.h"
#include "capture/texts.h"
#include "console/console.h"
#include "platform/testing/pty.h"
#include "platform/testing/temp_dir.h"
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
    oldDir_ = fs::current_path();
    fs::current_path(dir_.path());
    ::setenv("SORVEL_COM1", pty_.slavePath().c_str(), 1);
    ::setenv("SORVEL_COM2", (dir_.path() / "no-such-port").c_str(), 1);
  }
  ~CaptureProgramTest() override { fs::current_path(oldDir_); }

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
  bool runToEnd() { return runToEnd(program_); }
  static bool runToEnd(CaptureProgram& program) {
    try {
      program.run();
    } catch (const ProgramEnd&) {
      return true;
    }
    return false;
  }

  // A program that is given answers and keeps a journal in the temp dir.
  CaptureProgram programWith(CaptureProgram::GivenAnswers answers) {
    journal_.addFile(dir_.path() / "events.log");
    return CaptureProgram({console_, traps_, errorTrap_, channels_, ticks_, loop_, &journal_,
                           [this](int port) { return (port == 2 ? com2_ : com1_).devicePath(); }},
                          std::move(answers));
  }

  // The journal's lines by key, without their time stamps.
  std::vector<testing::LogfmtFields> journalEvents() {
    std::vector<testing::LogfmtFields> events;
    std::istringstream lines(fileContents("events.log"));
    for (std::string line; std::getline(lines, line);) {
      std::optional<testing::LogfmtFields> fields = testing::readLogfmt(line);
      EXPECT_TRUE(fields.has_value()) << line;
      if (!fields) continue;
      EXPECT_EQ(fields->erase("ts"), 1u) << line;
      events.push_back(*fields);
    }
    return events;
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
    std::ifstream in(dir_.path() / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  std::string row(int r) const { return screen_.rowText(r); }

  // The line plays `burst` in the event loop as fast as the program takes it,
  // 4 KiB at a time; `offered` counts what the line took.
  void playAsFastAsTaken(const std::string& burst, std::size_t& offered) {
    ASSERT_EQ(::fcntl(pty_.master(), F_SETFL, O_NONBLOCK), 0);
    offer_ = [this, &burst, &offered] {
      const ssize_t n =
          ::write(pty_.master(), burst.data() + offered, std::min<std::size_t>(4096, burst.size() - offered));
      if (n > 0) offered += static_cast<std::size_t>(n);
      if (offered < burst.size()) loop_.schedule(Clock::now() + std::chrono::microseconds(200), offer_);
    };
    loop_.schedule(Clock::now(), offer_);
  }

  Pty pty_;
  testing::TempDir dir_{"sorvel-capture"};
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
  Journal journal_;
  TimePoint giveUpAt_ = Clock::now() + std::chrono::seconds(20);
  std::function<void()> offer_;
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
  { std::ofstream(dir_.path() / "run.bin", std::ios::binary) << "earlier"; }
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
  EXPECT_TRUE(fs::exists(dir_.path() / "sorvel.dat"));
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
  EXPECT_FALSE(fs::exists(dir_.path() / "sorvel.dat"));
  EXPECT_TRUE(keys_.empty());
}

TEST_F(CaptureProgramTest, GivenAnswersAreTypedOnEveryPassAndJournalled) {
  // The settings stop short of the stop bits: every pass fails with 64.
  CaptureProgram program = programWith({"run.bin", "COM1:4800,n,8"});
  std::vector<std::string> rowsTen;
  std::vector<std::string> rowsEleven;
  ticks_.onWait = [&] {
    if (ticks_.waits % 36 == 1) {
      rowsTen.push_back(row(10));
      rowsEleven.push_back(row(11));
    }
    if (ticks_.waits == 108) pressF1();  // the last tick of the third pause
  };
  EXPECT_TRUE(runToEnd(program));
  ASSERT_EQ(rowsTen.size(), 3u);
  for (std::size_t pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE(pass + 1);
    EXPECT_EQ(rowsTen[pass].substr(0, 54),
              std::string(texts::fileNamePrompt) + "run.bin" + std::string(13, ' '));
    EXPECT_EQ(rowsEleven[pass].substr(0, 54),
              std::string(texts::settingsPrompt) + "COM1:4800,n,8" + std::string(7, ' '));
  }
  EXPECT_EQ(program.pass(), 3u);
  // The same failure on every pass: written once, the other two folded into
  // the line the end writes.  Malformed settings have no errno.
  program.journalFoldedFailures();
  const testing::LogfmtFields malformed{
      {"event", "error"}, {"pass", "1"},
      {"code", "64"},     {"meaning", "bad file name or malformed settings"},
      {"what", "line"},   {"path", pty_.slavePath()},
      {"bytes", "0"}};
  testing::LogfmtFields folded = malformed;
  folded["pass"] = "3";
  folded["repeated"] = "2";
  EXPECT_EQ(journalEvents(), (std::vector<testing::LogfmtFields>{malformed, folded}));
}

TEST_F(CaptureProgramTest, KeysTypedAheadWaitForTheQuestionWithoutAGivenAnswer) {
  CaptureProgram program = programWith({"run.bin", std::nullopt});
  type("COM1:9600,n,8,1");
  enter();
  loop_.schedule(Clock::now(), [&] { pty_.send("data"); });
  pressF1When([&] { return fileContents("run.bin").size() >= 4; });
  EXPECT_TRUE(runToEnd(program));
  EXPECT_EQ(program.fileName(), "run.bin");
  EXPECT_EQ(program.portSettings(), "COM1:9600,n,8,1");
  EXPECT_EQ(fileContents("run.bin"), "data");
  EXPECT_EQ(program.bytesCaptured(), 4u);
}

TEST_F(CaptureProgramTest, APulledLineIsJournalledWithTheBytesOfItsPass) {
  CaptureProgram program = programWith({"cap.dat", "COM1:9600,n,8,1"});
  loop_.schedule(Clock::now(), [&] { pty_.send("abcdef"); });
  std::function<void()> pullWhenTaken = [&] {
    if (fileContents("cap.dat").size() >= 6 || Clock::now() > giveUpAt_) {
      pty_.closeMaster();
    } else {
      loop_.schedule(Clock::now() + std::chrono::milliseconds(5), pullWhenTaken);
    }
  };
  loop_.schedule(Clock::now(), pullWhenTaken);
  ticks_.onWait = [&] {
    if (ticks_.waits == 36) pressF1();
  };
  EXPECT_TRUE(runToEnd(program));
  const std::vector<testing::LogfmtFields> events = journalEvents();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], (testing::LogfmtFields{{"event", "capture"},
                                              {"pass", "1"},
                                              {"file", "cap.dat"},
                                              {"line", "COM1:9600,n,8,1"},
                                              {"device", pty_.slavePath()},
                                              {"node", pty_.slavePath()},
                                              {"offset", "0"},
                                              {"run-breaks", "0"},
                                              {"run-framing", "0"},
                                              {"run-parity", "0"},
                                              {"run-overruns", "0"},
                                              {"run-overflows", "0"}}));
  EXPECT_EQ(events[1], (testing::LogfmtFields{{"event", "error"},
                                              {"pass", "1"},
                                              {"code", "57"},
                                              {"meaning", "serial line error or hang-up"},
                                              {"what", "line"},
                                              {"path", pty_.slavePath()},
                                              {"bytes", "6"}}));
  EXPECT_EQ(program.bytesCaptured(), 6u);
}

// The line errors of a pass are told where it ends (its event=error, as
// pass-*) and added to the run's, which every later event=capture carries
// (run-*); the ports' counts are taken once, so none is counted twice, and a
// pass that met none adds no pass-* to its failure.
TEST_F(CaptureProgramTest, LineErrorsAreCountedByPassAndByRun) {
  journal_.addFile(dir_.path() / "events.log");
  const LineErrorTally firstPass{.breaks = 1, .framing = 2, .overflows = 700};
  int takes = 0;
  CaptureProgram::Parts parts{
      console_, traps_, errorTrap_, channels_,
      ticks_,   loop_,  &journal_,  [this](int port) { return (port == 2 ? com2_ : com1_).devicePath(); }};
  parts.takeLineErrors = [&] { return ++takes == 1 ? firstPass : LineErrorTally{}; };
  parts.hupclOf = [](int) { return std::optional<bool>(true); };
  CaptureProgram program(std::move(parts), {"cap.dat", "COM1:9600,n,8,1"});
  loop_.schedule(Clock::now(), [&] { pty_.send("abc"); });
  std::function<void()> pullWhenTaken = [&] {
    if (fileContents("cap.dat").size() >= 3 || Clock::now() > giveUpAt_) {
      pty_.closeMaster();
    } else {
      loop_.schedule(Clock::now() + std::chrono::milliseconds(5), pullWhenTaken);
    }
  };
  loop_.schedule(Clock::now(), pullWhenTaken);
  ticks_.onWait = [&] {
    if (ticks_.waits == 108) pressF1();  // in the third pass's pause (36 ticks each)
  };
  EXPECT_TRUE(runToEnd(program));
  program.journalFoldedFailures();  // the end's: the passes that found no line

  const std::vector<testing::LogfmtFields> events = journalEvents();
  ASSERT_GE(events.size(), 3u) << fileContents("events.log");
  EXPECT_EQ(events[0].at("hupcl"), "on");
  EXPECT_EQ(events[0].at("run-breaks"), "0");
  testing::LogfmtFields failed = events[1];
  EXPECT_EQ(failed.at("event"), "error");
  EXPECT_EQ(failed.at("pass"), "1");
  EXPECT_EQ(failed.at("pass-breaks"), "1");
  EXPECT_EQ(failed.at("pass-framing"), "2");
  EXPECT_EQ(failed.at("pass-parity"), "0");
  EXPECT_EQ(failed.at("pass-overruns"), "0");
  EXPECT_EQ(failed.at("pass-overflows"), "700");
  for (std::size_t i = 2; i < events.size(); ++i) {
    EXPECT_EQ(events[i].count("pass-breaks"), 0u) << "pass " << events[i].at("pass") << " met no line error";
  }
  EXPECT_GE(takes, 2) << "every failed pass takes the counts";
  EXPECT_EQ(program.runLineErrors(), firstPass);
  // The end takes what came since the last failure, into the last pass.
  program.takeLineErrors();
  EXPECT_EQ(program.passLineErrors(), LineErrorTally{});
  EXPECT_EQ(program.runLineErrors(), firstPass);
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

// Not in a build under AddressSanitizer, whose heap figures are its own: a
// skip there would fail under CI, and the other builds run it.
#ifndef SORVEL_UNDER_ASAN
TEST_F(CaptureProgramTest, ThousandRestartsInARowDoNotGrowTheHeap) {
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
#endif  // SORVEL_UNDER_ASAN

// F1 comes while the ring holds more bytes than the capture file has room for
// before its rotation: the end writes them as the handler would have, the
// file filled to its size, rotated, and the rest in the next one.
TEST_F(CaptureProgramTest, TheEndsHeldBytesKeepEveryArchiveAtItsSize) {
  constexpr std::uint64_t kSize = 100;
  CaptureProgram program({console_, traps_, errorTrap_, channels_, ticks_, loop_}, {},
                         CaptureFileOptions{.rotation = RotationRule{RotationRule::Kind::Size, kSize}});
  std::string burst;
  for (int i = 0; i < 50'000; ++i) burst.push_back(static_cast<char>(i % 251));
  std::size_t offered = 0;
  enter();
  enter();
  playAsFastAsTaken(burst, offered);
  pressF1When([&] { return offered > 2000 && com1_.ring().ringCount() > kSize; });
  EXPECT_TRUE(runToEnd(program));
  EXPECT_GT(program.heldBytesAtEnd().written, kSize) << "the quit did not find the ring holding enough";

  std::vector<std::string> archives;
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("sorvel.dat.")) archives.push_back(name);
  }
  // Rotation order: the stamp, then the -N count as a number.
  auto order = [](const std::string& name) {
    const std::size_t dash = name.rfind('-');
    return dash == std::string::npos ? std::pair{name, 1}
                                     : std::pair{name.substr(0, dash), std::stoi(name.substr(dash + 1))};
  };
  std::sort(archives.begin(), archives.end(),
            [&](const auto& a, const auto& b) { return order(a) < order(b); });
  std::string captured;
  for (const std::string& name : archives) {
    const std::string content = fileContents(name);
    EXPECT_EQ(content.size(), kSize) << name;
    captured += content;
  }
  captured += fileContents("sorvel.dat");
  EXPECT_LT(fileContents("sorvel.dat").size(), kSize);
  EXPECT_EQ(captured, burst.substr(0, captured.size())) << "every byte once, in order";
  EXPECT_EQ(captured.size(), program.bytesCaptured() + program.heldBytesAtEnd().written);
}

// The line plays a long burst as fast as the program takes it, and F1 comes
// while the receive ring holds bytes: every byte the line delivered is then
// either in the file or still in the kernel's buffer for the line, in order.
TEST_F(CaptureProgramTest, QuitMidBurstLosesNoByteTakenOffTheLine) {
  UniqueFd side = pty_.openSlave(O_NONBLOCK);  // reads back what the kernel still holds
  termios raw{};
  ASSERT_EQ(::tcgetattr(side.get(), &raw), 0);
  ::cfmakeraw(&raw);
  ASSERT_EQ(::tcsetattr(side.get(), TCSANOW, &raw), 0);  // found raw: the end puts raw back
  std::string burst;
  for (int i = 0; i < 200'000; ++i) burst.push_back(static_cast<char>(i % 255));  // no 0xFF: no doubling
  std::size_t offered = 0;
  enter();
  enter();
  playAsFastAsTaken(burst, offered);
  pressF1When([&] { return fileContents("sorvel.dat").size() > 20'000 && com1_.ring().ringCount() > 0; });
  EXPECT_TRUE(runToEnd());
  EXPECT_GT(program_.heldBytesAtEnd().written, 0u) << "the quit did not find the ring holding bytes";
  EXPECT_EQ(program_.heldBytesAtEnd().dropped, 0u);

  std::string captured = fileContents("sorvel.dat");
  std::string left;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (captured.size() + left.size() < offered && Clock::now() < deadline) {
    char buffer[4096];
    ssize_t n = ::read(side.get(), buffer, sizeof buffer);
    if (n > 0) {
      left.append(buffer, static_cast<std::size_t>(n));
    } else {
      pollfd ready{side.get(), POLLIN, 0};
      ::poll(&ready, 1, 20);
    }
  }
  ASSERT_EQ(captured.size() + left.size(), offered) << "bytes lost at the quit";
  EXPECT_TRUE(captured + left == burst.substr(0, offered)) << "the bytes are not those sent, in order";
}

// Runs `body` in a forked child: true when it returned true within `limit`.
// For a program that may stop for good inside a system call.
bool endsWithin(std::chrono::seconds limit, const std::function<bool()>& body) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(body() ? 0 : 1);
  const auto deadline = Clock::now() + limit;
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return false;
    }
    ::usleep(10'000);
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The capture file is a FIFO of 4096 bytes whose reader never reads, and the
// line brings 8000 bytes: more than the pipe and the ring hold together.
class StalledFifoTest : public CaptureProgramTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkfifo((dir_.path() / "pipe").c_str(), 0600), 0);
    reader_.reset(::open((dir_.path() / "pipe").c_str(), O_RDONLY | O_NONBLOCK));
    ASSERT_TRUE(reader_);
    ASSERT_GT(::fcntl(reader_.get(), F_SETPIPE_SZ, 4096), 0);
    type("pipe");
    enter();
    enter();
    loop_.schedule(Clock::now(), [this] { pty_.send(std::string(8000, 'b')); });
  }

  // The pipe is full and so is the ring: the write waits for room.
  bool stalled() {
    int inPipe = 0;
    ::ioctl(reader_.get(), FIONREAD, &inPipe);
    return inPipe >= 4096 && com1_.ring().ringCount() == ReceiveRing::capacity;
  }

  UniqueFd reader_;
};

// A FIFO whose reader stopped must not stop the program: F1 is taken while
// the write waits, the line is still read, and the end does not wait either.
// The end is taken once the waiting write has given up and returned (the
// end closes the channel that write holds): a byte whose write was given up
// is the end's to flush, counted with the ring's and not as captured (F1
// may also come between two writes, with no byte in flight).
TEST_F(StalledFifoTest, F1EndsTheProgramWhileTheCaptureFifoIsStalled) {
  bool ended = endsWithin(std::chrono::seconds(20), [&] {
    pressF1When([&] { return stalled(); });
    return runToEnd() && program_.heldBytesAtEnd().written == 0 &&
           program_.heldBytesAtEnd().dropped >= ReceiveRing::capacity && program_.bytesCaptured() == 4096 &&
           channels_.openOrder().empty();
  });
  EXPECT_TRUE(ended) << "the program did not end through F1 with the ring dropped";
}

// SIGTERM ends the program from inside the wait for a stalled FIFO, in the
// middle of a byte's write: that byte is counted with the ring's, none is
// lost uncounted.
TEST_F(StalledFifoTest, ASignalDuringTheWaitForAStalledFifoCountsTheByteInFlight) {
  bool counted = endsWithin(std::chrono::seconds(20), [&] {
    // The first turn that finds the pipe and the ring full may be the poll
    // made when the ring ran empty just as the pipe filled, before the next
    // byte is read; the program cannot pass the next write, so from the turn
    // after on it is inside that write's wait.
    int stalledTurns = 0;
    std::function<void()> signalWhenStalled = [&] {
      stalledTurns = stalled() ? stalledTurns + 1 : 0;
      if (stalledTurns == 2 || Clock::now() > giveUpAt_) endProgram(false);  // as the signal fd's reader does
      loop_.schedule(Clock::now() + std::chrono::milliseconds(5), signalWhenStalled);
    };
    loop_.schedule(Clock::now(), signalWhenStalled);
    if (!runToEnd()) return false;
    program_.writeHeldBytes();  // as the program's end does
    return program_.heldBytesAtEnd().written == 0 &&
           program_.heldBytesAtEnd().dropped == ReceiveRing::capacity + 1;
  });
  EXPECT_TRUE(counted) << "the byte whose write was waiting was not counted with the ring's";
}

}  // namespace
}  // namespace sorvel
