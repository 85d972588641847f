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
    return CaptureProgram({console_, traps_, errorTrap_, channels_, ticks_, loop_, watches_, &journal_,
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
  // 4 KiB at a time; `offered` counts what the line took, and afterOffer_
  // runs at each offer, after its write.
  void playAsFastAsTaken(const std::string& burst, std::size_t& offered) {
    ASSERT_EQ(::fcntl(pty_.master(), F_SETFL, O_NONBLOCK), 0);
    offer_ = [this, &burst, &offered] {
      const ssize_t n =
          ::write(pty_.master(), burst.data() + offered, std::min<std::size_t>(4096, burst.size() - offered));
      if (n > 0) offered += static_cast<std::size_t>(n);
      if (afterOffer_) afterOffer_();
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
  InotifyHub watches_{loop_};
  FoundSettingsRegistry found_;
  SerialPort com1_{
      1, {pty_.slavePath(), found_}, loop_, [this] { return traps_.noteEvent(serialPortEvent(1)); }};
  SerialPort com2_{2, {(dir_.path() / "no-such-port").string(), found_}, loop_, [this] {
                     return traps_.noteEvent(serialPortEvent(2));
                   }};
  ChannelTable channels_{[this](std::string_view item) { console_.printWithoutBreakTest(item); }, com1_,
                         com2_};
  CaptureProgram program_{{console_, traps_, errorTrap_, channels_, ticks_, loop_, watches_}};
  Journal journal_;
  TimePoint giveUpAt_ = Clock::now() + std::chrono::seconds(20);
  std::function<void()> offer_;
  std::function<void()> afterOffer_;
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

// A run that draws nothing (--no-screen) keeps every byte and leaves the
// screen model as the dialogue left it.
TEST_F(CaptureProgramTest, NothingIsEchoedWhenNothingIsDrawnAndEveryByteIsKept) {
  console_.setNothingDrawn();
  enter();
  enter();
  std::string sent;
  for (int i = 0; i < 256; ++i) sent.push_back(static_cast<char>(i));
  loop_.schedule(Clock::now(), [&] { pty_.send(sent); });
  pressF1When([&] { return fileContents("sorvel.dat").size() >= sent.size(); });
  EXPECT_TRUE(runToEnd());
  EXPECT_EQ(fileContents("sorvel.dat"), sent);
  EXPECT_EQ(row(13), std::string(80, ' '));
  EXPECT_EQ(screen_.cursorRow(), 13);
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
      console_,  traps_,    errorTrap_,
      channels_, ticks_,    loop_,
      watches_,  &journal_, [this](int port) { return (port == 2 ? com2_ : com1_).devicePath(); }};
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
  CaptureProgram program({console_, traps_, errorTrap_, channels_, ticks_, loop_, watches_}, {},
                         CaptureFileOptions{.rotation = RotationRule{RotationRule::Kind::Size, kSize}});
  std::string burst;
  for (int i = 0; i < 50'000; ++i) burst.push_back(static_cast<char>(i % 251));
  std::size_t offered = 0;
  enter();
  enter();
  playAsFastAsTaken(burst, offered);
  // F1 once a read has put more than the file's room into the read-ahead and
  // the ring, before the handler takes them: checked at every offer (every
  // 200 us), as the handler empties both within one turn.
  bool pressed = false;
  afterOffer_ = [&] {
    const bool holding = com1_.ring().ringCount() + com1_.bytesReadAhead() > kSize;
    const bool late = offered == burst.size() || Clock::now() > giveUpAt_;
    if (!pressed && program.bytesCaptured() > 2000 && (holding || late)) {
      pressF1();
      pressed = true;
    }
  };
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
// in the middle of it: every byte the line delivered is then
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
  // Mid-burst: whatever the ring, the read-ahead and the run hold then is the
  // end's to write (a fast build may have drained them at that moment; the
  // end's flush of held bytes has tests of its own).
  pressF1When([&] { return fileContents("sorvel.dat").size() > 20'000; });
  EXPECT_TRUE(runToEnd());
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

// write(2) calls this thread has made: the kernel's own count.
std::uint64_t writeCallsOfThisThread() {
  std::ifstream io("/proc/thread-self/io");
  for (std::string key; io >> key;) {
    std::uint64_t value = 0;
    io >> value;
    if (key == "syscw:") return value;
  }
  ADD_FAILURE() << "no syscw in /proc/thread-self/io";
  return 0;
}

// Chunks of a line, each sent in one write to the pty, once the file holds
// everything before it; the kernel counts the program's writes meanwhile.
// Each chunk is one run of the handler (a pty may hand a chunk over in two
// reads), so the capture file gets one write per run, not one per byte.
TEST_F(CaptureProgramTest, TheBytesOfOneRunReachTheFileInOneWrite) {
  std::vector<std::string> chunks;
  for (int c = 0; c < 4; ++c) {
    std::string chunk;
    for (int i = 0; i < 200; ++i) chunk.push_back(static_cast<char>((c * 200 + i) % 250));
    chunks.push_back(chunk);
  }
  std::string sent;
  std::size_t next = 0;
  std::uint64_t writes = 0;
  std::uint64_t before = 0;
  enter();
  enter();
  pressF1When([&] {
    if (fileContents("sorvel.dat").size() < sent.size()) return false;
    if (next > 0) writes += writeCallsOfThisThread() - before;
    if (next == chunks.size()) return true;
    pty_.send(chunks[next]);
    before = writeCallsOfThisThread();
    sent += chunks[next++];
    return false;
  });
  EXPECT_TRUE(runToEnd());
  EXPECT_EQ(fileContents("sorvel.dat"), sent);
  EXPECT_LE(writes, 2 * chunks.size()) << "the capture file got " << writes << " writes for " << sent.size()
                                       << " bytes in " << chunks.size() << " runs";
}

// A marked byte (a framing error) comes in the middle of a read: when the
// error is raised, the file holds exactly the bytes before it, and none after.
// A pty marks no errors and doubles a real 0xFF under PARMRK, so the test
// turns PARMRK off once the line is open and sends the mark the kernel makes.
TEST_F(CaptureProgramTest, ALineErrorInsideARunIsRaisedAfterExactlyTheBytesBeforeIt) {
  enter();
  enter();
  UniqueFd side;
  loop_.schedule(Clock::now(), [&] {
    side = pty_.openSlave(O_NONBLOCK);
    termios settings{};
    ASSERT_EQ(::tcgetattr(side.get(), &settings), 0);
    settings.c_iflag &= ~static_cast<tcflag_t>(PARMRK);
    ASSERT_EQ(::tcsetattr(side.get(), TCSANOW, &settings), 0);
    pty_.send(std::string("before the error\xff\x00Zafter", 24));
  });
  std::string atTheRaise;
  ticks_.onWait = [&] {
    if (ticks_.waits == 1) atTheRaise = fileContents("sorvel.dat");
    if (ticks_.waits == 36) quitAtTheNextPrompt();
  };
  EXPECT_TRUE(runToEnd());
  EXPECT_EQ(program_.restarts(), 1u);
  EXPECT_EQ(atTheRaise, "before the error");
}

// One run of 250 bytes spans two boundaries of --rotate 100: the run is split
// there, so each archive holds exactly 100 bytes and the file the rest.
TEST_F(CaptureProgramTest, ARunThatSpansTheRotationSizeIsSplitAtTheBoundary) {
  constexpr std::uint64_t kSize = 100;
  CaptureProgram program({console_, traps_, errorTrap_, channels_, ticks_, loop_, watches_}, {},
                         CaptureFileOptions{.rotation = RotationRule{RotationRule::Kind::Size, kSize}});
  std::string sent;
  for (int i = 0; i < 250; ++i) sent.push_back(static_cast<char>(i));
  enter();
  enter();
  loop_.schedule(Clock::now(), [&] { pty_.send(sent); });
  pressF1When([&] { return program.bytesCaptured() >= sent.size(); });
  EXPECT_TRUE(runToEnd(program));
  std::vector<std::string> archives;
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("sorvel.dat.")) archives.push_back(name);
  }
  std::sort(archives.begin(), archives.end());  // "-2" sorts after the stamp alone
  ASSERT_EQ(archives.size(), 2u);
  std::string captured;
  for (const std::string& name : archives) {
    EXPECT_EQ(fileContents(name).size(), kSize) << name;
    captured += fileContents(name);
  }
  captured += fileContents("sorvel.dat");
  EXPECT_EQ(fileContents("sorvel.dat").size(), 50u);
  EXPECT_EQ(captured, sent) << "every byte once, in order";
}

// Reads far apart get records of their own; with each run written at once,
// every record still points at its read's first byte, and each is written
// only once that byte is in the file.
TEST_F(CaptureProgramTest, TimingRecordsPointAtTheFirstByteOfTheirReadWhenRunsAreWrittenWhole) {
  CaptureProgram program({console_, traps_, errorTrap_, channels_, ticks_, loop_, watches_}, {},
                         CaptureFileOptions{.timing = true});
  const std::vector<std::string> chunks = {std::string(120, 'a'), std::string(7, 'b'), std::string(230, 'c')};
  std::string sent;
  std::size_t next = 0;
  bool recordsBehindTheFile = true;
  enter();
  enter();
  pressF1When([&] {
    if (fileContents("sorvel.dat").size() < sent.size()) return false;
    // Every record written so far points inside what the file holds.
    std::istringstream records(fileContents("sorvel.dat.timing"));
    for (std::string line; std::getline(records, line);) {
      recordsBehindTheFile = recordsBehindTheFile && std::stoull(line) < sent.size();
    }
    if (next == chunks.size()) return true;
    pty_.send(chunks[next]);
    sent += chunks[next++];
    return false;
  });
  EXPECT_TRUE(runToEnd(program));
  EXPECT_EQ(fileContents("sorvel.dat"), sent);
  std::vector<std::uint64_t> offsets;
  std::istringstream records(fileContents("sorvel.dat.timing"));
  for (std::string line; std::getline(records, line);) offsets.push_back(std::stoull(line));
  // The reads are at least 5 ms apart: more than the gap that starts a record.
  EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, 120, 127}));
  EXPECT_TRUE(recordsBehindTheFile) << "a record was written before its byte";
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
// line brings more bytes than the pipe, the handler's run and the ring hold
// together.
class StalledFifoTest : public CaptureProgramTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkfifo((dir_.path() / "pipe").c_str(), 0600), 0);
    reader_.reset(::open((dir_.path() / "pipe").c_str(), O_RDONLY | O_NONBLOCK));
    ASSERT_TRUE(reader_);
    ASSERT_GT(::fcntl(reader_.get(), F_SETPIPE_SZ, 4096), 0);
    probe_.reset(::open((dir_.path() / "pipe").c_str(), O_WRONLY | O_NONBLOCK));  // never writes
    ASSERT_TRUE(probe_);
    type("pipe");
    enter();
    enter();
    playAsFastAsTaken(burst_, offered_);
  }

  // The pipe takes nothing more and the program holds bytes it cannot
  // write (the ring full, or bytes read ahead of it): the write waits for
  // room.  A pipe of one page may be full short of 4096 bytes (a write that
  // does not fit merges only its tail into the page), so it is asked
  // whether a writer could write, as the program's wait asks.
  bool stalled() {
    pollfd room{probe_.get(), POLLOUT, 0};
    const bool held = com1_.ring().ringCount() == ReceiveRing::capacity || com1_.bytesReadAhead() > 0;
    return ::poll(&room, 1, 0) == 0 && held;
  }
  std::uint64_t inPipe() const {
    int bytes = 0;
    ::ioctl(reader_.get(), FIONREAD, &bytes);
    return static_cast<std::uint64_t>(bytes);
  }

  UniqueFd reader_;
  UniqueFd probe_;
  const std::string burst_ = std::string(4096 + CaptureFiles::kRunCapacity + 4 * ReceiveRing::capacity, 'b');
  std::size_t offered_ = 0;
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
           program_.heldBytesAtEnd().dropped >= ReceiveRing::capacity &&
           program_.bytesCaptured() == inPipe() && channels_.openOrder().empty();
  });
  EXPECT_TRUE(ended) << "the program did not end through F1 with the ring dropped";
}

// SIGTERM ends the program from inside the wait for a stalled FIFO, in the
// middle of a run's write: the bytes the pipe did not take are counted with
// the ring's, none is lost uncounted.
TEST_F(StalledFifoTest, ASignalDuringTheWaitForAStalledFifoCountsTheRunInFlight) {
  bool counted = endsWithin(std::chrono::seconds(20), [&] {
    // The first turn that finds the pipe and the ring full may be the poll
    // made when the ring ran empty just as the pipe filled, before the run
    // is written; the program cannot pass the run's write, so from the turn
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
    const ChannelTable::HeldBytes& held = program_.heldBytesAtEnd();
    // Every byte taken off the line is in the pipe or counted as dropped:
    // the run's rest and the full ring behind it.
    return program_.bytesCaptured() == inPipe() && held.written == 0 &&
           held.dropped > ReceiveRing::capacity &&
           program_.bytesCaptured() + held.dropped == com1_.ring().stored();
  });
  EXPECT_TRUE(counted) << "the bytes of the waiting write were not counted with the ring's";
}

}  // namespace
}  // namespace sorvel

namespace sorvel {
namespace {

// Marks on the real byte path: a pty as the line, the capture file and its
// archives in the temp dir, the journal read back.
class CaptureMarksTest : public CaptureProgramTest {
 protected:
  CaptureProgram markingProgram(CaptureFileOptions files) {
    journal_.addFile(dir_.path() / "events.log");
    return CaptureProgram({console_, traps_, errorTrap_, channels_, ticks_, loop_, watches_, &journal_},
                          {"run.bin", "COM1:9600,n,8,1"}, std::move(files));
  }

  // run.bin's archives in rotation order (the stamp, then -N as a number),
  // then run.bin itself.
  std::vector<std::string> captureFiles() {
    std::vector<std::string> archives;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("run.bin.") && !name.ends_with(".timing")) archives.push_back(name);
    }
    auto order = [](const std::string& name) {
      const std::size_t dash = name.rfind('-');
      return dash == std::string::npos ? std::pair{name, 1}
                                       : std::pair{name.substr(0, dash), std::stoi(name.substr(dash + 1))};
    };
    std::sort(archives.begin(), archives.end(),
              [&](const auto& a, const auto& b) { return order(a) < order(b); });
    archives.push_back("run.bin");
    return archives;
  }
  std::string capturedAcrossFiles() {
    std::string all;
    for (const std::string& name : captureFiles()) all += fileContents(name);
    return all;
  }
  std::vector<testing::LogfmtFields> eventsNamed(const std::string& event) {
    std::vector<testing::LogfmtFields> found;
    for (const testing::LogfmtFields& fields : journalEvents()) {
      if (fields.at("event") == event) found.push_back(fields);
    }
    return found;
  }
  // Sends `stream` and ends once every byte is in the files.
  void captureAndEnd(CaptureProgram& program, const std::string& stream) {
    std::size_t offered = 0;
    playAsFastAsTaken(stream, offered);
    pressF1When([&] { return capturedAcrossFiles().size() >= stream.size(); });
    EXPECT_TRUE(runToEnd(program));
  }
};

// Lines cut by a size rotation at several places of a marked line: each
// matched once, at the file and offset of its first byte when it ends: the
// capture file if it ends there, else the archive the rotation made of it;
// an unended line is matched at the end.
class MarksAcrossARotation : public CaptureMarksTest, public ::testing::WithParamInterface<std::uint64_t> {};

TEST_P(MarksAcrossARotation, EachLineIsMarkedOnceWhereItsFirstByteIs) {
  const std::uint64_t size = GetParam();
  const std::string head = "booting\r\n";  // 9 bytes
  const std::string panic = "Kernel panic - not syncing: VFS\r\n";
  const std::string stream = head + panic + "ok\n" + "Kernel panic again\n" + "login: ";
  CaptureProgram program = markingProgram({.rotation = RotationRule{RotationRule::Kind::Size, size},
                                           .marks = {{"panic", "^Kernel panic"}, {"prompt", "login: $"}}});
  captureAndEnd(program, stream);
  EXPECT_EQ(capturedAcrossFiles(), stream);
  const std::vector<std::string> files = captureFiles();
  // Where a line's first byte is when its last one is written.
  auto placeOf = [&](std::uint64_t start, std::uint64_t last) {
    const std::string file = start / size == last / size ? "run.bin" : files[start / size];
    return std::pair{file, std::to_string(start % size)};
  };
  const std::vector<testing::LogfmtFields> marks = eventsNamed("mark");
  ASSERT_EQ(marks.size(), 3u);
  const std::uint64_t starts[] = {head.size(), head.size() + panic.size() + 3,
                                  stream.size() - std::string("login: ").size()};
  const std::uint64_t lasts[] = {head.size() + panic.size() - 1, stream.size() - 8, stream.size() - 1};
  const char* names[] = {"panic", "panic", "prompt"};
  const char* texts[] = {"Kernel panic - not syncing: VFS", "Kernel panic again", "login: "};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(marks[i].at("name"), names[i]);
    EXPECT_EQ(std::pair(marks[i].at("file"), marks[i].at("offset")), placeOf(starts[i], lasts[i])) << i;
    EXPECT_EQ(marks[i].at("text"), texts[i]);
  }
  EXPECT_EQ(program.markCounts(),
            (std::vector<std::pair<std::string, std::uint64_t>>{{"panic", 2}, {"prompt", 1}}));
}

// Before the marked line, at its first byte, inside it, at its CR, after
// its LF, and a file larger than the whole stream.
INSTANTIATE_TEST_SUITE_P(RotationSizes, MarksAcrossARotation, ::testing::Values(8, 9, 25, 41, 42, 43, 4096));

// A board's console: a boot banner, its boot log, and the banner again after
// a reset.  The line that starts each boot: "U-Boot 2024.01 ...".
std::string bootLog(std::size_t lines, char fill) {
  std::string log = "U-Boot 2024.01 (Jan 02 2027 - 07:00:00 +0000)\r\n";
  for (std::size_t i = 0; i < lines; ++i)
    log += "[" + std::to_string(i) + "] " + std::string(60, fill) + "\r\n";
  return log;
}

constexpr const char* kBanner = "U-Boot 2024.01 (Jan 02 2027 - 07:00:00 +0000)\r\n";

// The second banner comes 64 KiB and more into the file: the new file starts
// with it, the archive ends right before it, every byte once; its timing
// goes along.  A banner again within the new file's first 64 KiB (printed
// twice) starts none.
TEST_F(CaptureMarksTest, RotateOnStartsTheNewFileWithTheMarkedLine) {
  const std::string firstBoot = bootLog(1200, 'a');  // past 64 KiB
  const std::string secondBoot = bootLog(20, 'b') + kBanner + "tail";
  ASSERT_GT(firstBoot.size(), 65536u);
  CaptureProgram program = markingProgram({.timing = true,
                                           .marks = {{"boot", R"(^U-Boot \d{4}\.\d{2})"}, {"any", "U-Boot"}},
                                           .rotateOn = {"boot"}});
  captureAndEnd(program, firstBoot + secondBoot);
  const std::vector<std::string> files = captureFiles();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(fileContents(files[0]) == firstBoot) << fileContents(files[0]).size();
  EXPECT_TRUE(fileContents("run.bin") == secondBoot) << fileContents("run.bin").size();
  const std::vector<testing::LogfmtFields> rotations = eventsNamed("rotate");
  ASSERT_EQ(rotations.size(), 1u);
  EXPECT_EQ(rotations[0].at("reason"), "mark");
  EXPECT_EQ(rotations[0].at("mark"), "boot");
  EXPECT_EQ(rotations[0].at("file"), files[0]);
  EXPECT_EQ(rotations[0].at("bytes"), std::to_string(firstBoot.size()));
  // Both marks of the moved line say where it is now; those of the first
  // banner where it was then.
  std::vector<std::string> places;
  for (const testing::LogfmtFields& mark : eventsNamed("mark"))
    places.push_back(mark.at("name") + "@" + mark.at("file") + ":" + mark.at("offset"));
  const std::string again = std::to_string(secondBoot.size() - std::string(kBanner).size() - 4);
  EXPECT_EQ(places,
            (std::vector<std::string>{"boot@run.bin:0", "any@run.bin:0", "boot@run.bin:0", "any@run.bin:0",
                                      "boot@run.bin:" + again, "any@run.bin:" + again}));
  // Each file's timing starts at its offset 0 and stays within it.
  for (const std::string& name : files) {
    const std::string timing = fileContents(name + ".timing");
    ASSERT_FALSE(timing.empty()) << name;
    EXPECT_TRUE(timing.starts_with("0 ")) << name << ": " << timing.substr(0, 40);
    std::istringstream records(timing);
    for (std::uint64_t offset = 0; records >> offset && records.ignore(64, '\n');)
      EXPECT_LT(offset, fileContents(name).size()) << name;
  }
}

// Three boots with --keep 1: one file per boot, and only the newest archive
// stays, with its timing file.
TEST_F(CaptureMarksTest, RotateOnKeepsOnlyTheNewestArchives) {
  const std::string boots[] = {bootLog(1200, 'a'), bootLog(1200, 'b'), bootLog(5, 'c')};
  CaptureProgram program =
      markingProgram({.timing = true, .keep = 1, .marks = {{"boot", "^U-Boot"}}, .rotateOn = {"boot"}});
  const std::string stream = boots[0] + boots[1] + boots[2];
  std::size_t offered = 0;
  playAsFastAsTaken(stream, offered);
  // The first boot's archive is gone: the end comes once the last boot is in.
  pressF1When([&] {
    const std::string journal = fileContents("events.log");
    const bool secondRotation = journal.find("event=rotate") != journal.rfind("event=rotate");
    return secondRotation && fileContents("run.bin").size() >= boots[2].size();
  });
  EXPECT_TRUE(runToEnd(program));
  EXPECT_EQ(eventsNamed("rotate").size(), 2u);
  const std::vector<std::string> files = captureFiles();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(fileContents(files[0]) == boots[1]) << fileContents(files[0]).size();
  EXPECT_TRUE(fileContents("run.bin") == boots[2]) << fileContents("run.bin").size();
  std::size_t timingFiles = 0;
  for (const auto& entry : fs::directory_iterator(dir_.path()))
    timingFiles += entry.path().filename().string().ends_with(".timing") ? 1 : 0;
  EXPECT_EQ(timingFiles, 2u);
}

// The banner straddles a size rotation: the archive already made is cut
// back to where the banner begins and the new file begins with the banner.
TEST_F(CaptureMarksTest, RotateOnMovesABannerThatASizeRotationCut) {
  const std::string firstBoot = bootLog(1200, 'a');
  const std::uint64_t size = firstBoot.size() + 10;  // inside the second banner
  const std::string stream = firstBoot + bootLog(30, 'b');
  CaptureProgram program = markingProgram({.timing = true,
                                           .rotation = RotationRule{RotationRule::Kind::Size, size},
                                           .marks = {{"boot", "^U-Boot"}},
                                           .rotateOn = {"boot"}});
  captureAndEnd(program, stream);
  const std::vector<std::string> files = captureFiles();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(fileContents(files[0]) == firstBoot)
      << "cut back to the banner's start: " << fileContents(files[0]).size();
  EXPECT_TRUE(fileContents("run.bin") == stream.substr(firstBoot.size()))
      << "every byte once, the banner first: " << fileContents("run.bin").substr(0, 60);
  const std::vector<testing::LogfmtFields> rotations = eventsNamed("rotate");
  ASSERT_EQ(rotations.size(), 2u);
  EXPECT_EQ(rotations[0].at("bytes"), std::to_string(size));
  EXPECT_EQ(rotations[1].at("reason"), "mark");
  EXPECT_EQ(rotations[1].at("file"), files[0]);
  EXPECT_EQ(rotations[1].at("bytes"), std::to_string(firstBoot.size()));
  const std::vector<testing::LogfmtFields> marks = eventsNamed("mark");
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks[1].at("file"), "run.bin");
  EXPECT_EQ(marks[1].at("offset"), "0");
  EXPECT_TRUE(fileContents("run.bin.timing").starts_with("0 "));
  EXPECT_FALSE(fs::exists(dir_.path() / ".run.bin.sorvel-new")) << "no file of the move is left";
}

// F1 while the receive ring still holds lines: the end writes them, and
// they are marked too, each line once, the cut last one at the end.
TEST_F(CaptureMarksTest, TheEndsHeldBytesAreMarkedToo) {
  std::string burst;
  for (int i = 0; i < 20'000; ++i) burst += "line " + std::to_string(i) + "\n";
  CaptureProgram program = markingProgram({.marks = {{"line", "^l"}}});
  std::size_t offered = 0;
  playAsFastAsTaken(burst, offered);
  pressF1When([&] { return offered > 20'000 && com1_.ring().ringCount() > 0; });
  EXPECT_TRUE(runToEnd(program));
  EXPECT_GT(program.heldBytesAtEnd().written, 0u) << "the quit did not find the ring holding bytes";
  const std::string captured = fileContents("run.bin");
  ASSERT_EQ(captured, burst.substr(0, captured.size()));
  const std::vector<testing::LogfmtFields> marks = eventsNamed("mark");
  const auto lines = static_cast<std::size_t>(std::count(captured.begin(), captured.end(), '\n'));
  const bool cutLast = !captured.empty() && captured.back() != '\n';
  ASSERT_EQ(marks.size(), lines + (cutLast ? 1 : 0));
  std::size_t at = 0;
  for (const testing::LogfmtFields& mark : marks) {
    ASSERT_EQ(mark.at("offset"), std::to_string(at));
    at = captured.find('\n', at) + 1;
  }
  EXPECT_EQ(program.markCounts().front().second, marks.size());
}

}  // namespace
}  // namespace sorvel
