// A signal during each wait point where the loop runs nested ends the run
// through its one end (capture/run_end.h), on real parts: ptys as the line and
// the terminal, files and a FIFO in a temp dir, a loopback listener as a
// console server, the real tick clock and real signals read from a signalfd.
// The signal is sent as the program enters the case's wait point, so it is
// taken inside that very run of the loop and unwinds through the work that
// waits there.

#include "events/wait_points.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "capture/capture_program.h"
#include "capture/device_return.h"
#include "capture/keyboard_hook.h"
#include "capture/run_end.h"
#include "capture/tests/logfmt_reader.h"
#include "console/bell.h"
#include "console/console.h"
#include "console/terminal.h"
#include "events/signals.h"
#include "platform/testing/pty.h"
#include "platform/testing/temp_dir.h"
#include "serial/serial_port.h"

namespace sorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WaitPointEnd;

struct EndCase {
  WaitPoint point;
  int signo;
  // Gives the answers and the devices that lead the program to the wait
  // point, and what it does on the way (bytes on the line, keys).
  void (*scene)(WaitPointEnd&);
  EndReason reason = EndReason::Signal;
  // A target that cannot take the held bytes drops them (counted).
  bool mayDrop = false;
};

void PrintTo(const EndCase& c, std::ostream* out) {
  *out << waitPointName(c.point) << " " << sigabbrev_np(c.signo);
}

// A loopback listener that never accepts: the kernel completes the connect
// from its backlog, and the server never answers the line's settings.
class SilentServer {
 public:
  SilentServer() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_.get(), 4) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("no loopback listener");
    }
    port_ = ntohs(address.sin_port);
  }
  std::string url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }

 private:
  UniqueFd listener_;
  int port_ = 0;
};

class WaitPointEnd : public ::testing::TestWithParam<EndCase> {
 public:
  WaitPointEnd() {
    oldDir_ = fs::current_path();
    fs::current_path(dir_.path());
    ::tcgetattr(ttySlave_.get(), &ttyAsFound_);
    screen_.setBellHandler([this] { bell_.ring(); });
    journal_.addFile(dir_.path() / "events.log");
  }
  ~WaitPointEnd() override { fs::current_path(oldDir_); }

  // The scenes.
  static void atThePrompt(WaitPointEnd& /*test*/) {}
  static void capturing(WaitPointEnd& t) {
    t.answers_ = {"run.bin", "COM1:9600,n,8,1"};
    t.readyAt_ = [&t] {
      if (t.sent_.empty()) t.sendOnLine("abc");
      if (t.captured().size() < 3) return false;
      t.sendOnLine("def");  // on its way as the signal comes
      return true;
    };
  }
  static void stalledFifo(WaitPointEnd& t) {
    const fs::path pipe = t.dir_.path() / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    t.fifoReader_.reset(::open(pipe.c_str(), O_RDONLY | O_NONBLOCK));  // never reads until the end
    ASSERT_TRUE(t.fifoReader_);
    ASSERT_GT(::fcntl(t.fifoReader_.get(), F_SETPIPE_SZ, 4096), 0);
    t.answers_ = {"pipe", "COM1:9600,n,8,1"};
    t.feed(std::string(std::size_t{64} * 1024, 'p'));
  }
  // A pty brings at most a page per read, all of which the handler takes
  // before it sleeps; the handler polls the line only for bytes left in the
  // kernel while it was held up, here by a FIFO whose reader drains it once
  // the line's bytes wait behind the write.
  static void slowFifoReader(WaitPointEnd& t) {
    stalledFifo(t);
    t.beforeSignal_ = [&t](WaitPoint at) {
      if (at == WaitPoint::RoomInTarget && t.com1_.bytesReadAhead() > 0) t.captured();
    };
  }
  static void deviceAway(WaitPointEnd& t) {
    t.answers_ = {"run.bin", "COM1:9600,n,8,1"};
    t.com1_.nameDevice(t.dir_.path() / "unplugged");
  }
  static void silentConsoleServer(WaitPointEnd& t) {
    t.server_.emplace();
    t.answers_ = {"run.bin", "COM1:9600,n,8,1"};
    t.com1_.nameDevice(t.server_->url());
  }
  // The capture file is a port whose open waits for CTS, which a pty never raises.
  static void captureToAPortWithoutCts(WaitPointEnd& t) {
    t.com2_.nameDevice(t.otherLine_.slavePath());
    t.answers_ = {"\"COM2:9600,n,8,1,CS60000\"", "COM1:9600,n,8,1"};
  }
  // Malformed settings: the failure's message rings the bell, and F1 in the
  // pause ends the run while the tone sounds, so the end waits for it.
  static void quitWhileTheToneSounds(WaitPointEnd& t) {
    t.answers_ = {"run.bin", "COM1:4800,n,8"};
    t.beforeSignal_ = [&t](WaitPoint at) {
      if (at == WaitPoint::Pause && !t.quitPressed_) {
        t.quitPressed_ = true;
        t.hook_.onKey(Key{KeyKind::F1, 0});
      }
    };
  }

 protected:
  void sendOnLine(const std::string& bytes) {
    line_.send(bytes);
    sent_ += bytes;
  }
  // The line offers `bytes` from the program's first idle sleep on, as fast
  // as it takes them, 4 KiB at a time.
  void feed(std::string bytes) {
    toFeed_ = std::move(bytes);
    ASSERT_EQ(::fcntl(line_.master(), F_SETFL, O_NONBLOCK), 0);
    feedOnce_ = [this] {
      feeder_.reset();
      const std::size_t chunk = std::min<std::size_t>(4096, toFeed_.size() - sent_.size());
      const ssize_t n = ::write(line_.master(), toFeed_.data() + sent_.size(), chunk);
      if (n > 0) sent_.append(toFeed_, sent_.size(), static_cast<std::size_t>(n));
      if (sent_.size() < toFeed_.size()) feeder_ = loop_.schedule(Clock::now() + 200us, feedOnce_);
    };
  }

  void onSignal(int signo) {
    takenAt_ = loop_.nestedIn();
    // As a run on a terminal takes them.
    if (signo == SIGINT) {
      traps_.breakRequest() = true;
      return;
    }
    endProgramOnSignal(signo);
  }

  // What the capture target holds: the file, or what the FIFO's reader reads.
  std::string captured() {
    if (fifoReader_) {
      std::string bytes;
      char buffer[4096];
      for (ssize_t n; (n = ::read(fifoReader_.get(), buffer, sizeof buffer)) > 0;) bytes.append(buffer, n);
      fifoBytes_ += bytes;
      return fifoBytes_;
    }
    std::ifstream in(dir_.path() / "run.bin", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  std::vector<testing::LogfmtFields> journalEvents() {
    std::vector<testing::LogfmtFields> events;
    std::ifstream in(dir_.path() / "events.log");
    for (std::string line; std::getline(in, line);) {
      if (auto fields = testing::readLogfmt(line)) events.push_back(*fields);
    }
    return events;
  }

  // The program from its start to its end, the end taken as the program
  // takes it.  False when it ended otherwise than through ProgramEnd.
  bool runToTheEnd(const EndCase& c) {
    SignalSource signals(loop_, [this](int signo) { onSignal(signo); });
    Terminal terminal(ttySlave_.get(), ttySlave_.get());
    CaptureProgram program({console_,
                            traps_,
                            errorTrap_,
                            channels_,
                            ticks_,
                            loop_,
                            watches_,
                            &journal_,
                            [this](int port) { return (port == 2 ? com2_ : com1_).devicePath(); },
                            [] { return Clock::now(); },
                            std::nullopt,
                            {},
                            [this] { return takeLineFailureOf(com1_, com2_); }},
                           answers_);
    for (SerialPort* com : {&com1_, &com2_}) com->setOpenWaitHook([&program] { program.boundaryInWait(); });
    watchesBefore_ = loop_.watchCount();
    loop_.onNestedRun([this, &c](WaitPoint at) {
      if (beforeSignal_) beforeSignal_(at);
      if (!toFeed_.empty() && at == WaitPoint::Idle && !feeder_ && sent_.empty()) feedOnce_();
      if (signalSent_ || at != c.point || (readyAt_ && !readyAt_())) return;
      signalSent_ = true;
      ::kill(::getpid(), c.signo);
    });
    // A scene that never reaches its wait point still ends, and fails.
    const EventLoop::TimerId watchdog =
        loop_.schedule(Clock::now() + 20s, [&c] { ::kill(::getpid(), c.signo); });
    std::optional<ProgramEnd> end;
    try {
      program.run();
    } catch (const ProgramEnd& e) {
      end = e;
    }
    if (feeder_) loop_.cancel(*feeder_);
    feeder_.reset();
    if (end) {
      endTheRun(RunEndParts{program, com1_, com2_, journal_, errorTrap_, &bell_, nullptr, &terminal},
                RunEnd{end->reason, end->signal, end->playBells});
    }
    loop_.cancel(watchdog);
    loop_.onNestedRun(nullptr);
    if (!end) return false;
    ::tcgetattr(ttySlave_.get(), &ttyAfterEnd_);
    watchesLeft_ = loop_.watchCount();
    stored_ = com1_.ring().stored();
    held_ = program.heldBytesAtEnd();
    return true;
  }

  testing::Pty line_;
  testing::Pty otherLine_;
  testing::Pty tty_;
  UniqueFd ttySlave_ = tty_.openSlave();
  termios ttyAsFound_{};
  termios ttyAfterEnd_{};
  testing::TempDir dir_{"sorvel-waits"};
  fs::path oldDir_;
  EventLoop loop_;
  ScreenModel screen_;
  KeyQueue keys_;
  EventTraps traps_;
  ErrorTrap errorTrap_;
  KeyboardHook hook_{traps_, keys_};
  Bell bell_{loop_, [] {}};
  Console console_{screen_, keys_, traps_.breakRequest(), loop_, [] {}};
  LoopTickSource ticks_{loop_};
  InotifyHub watches_{loop_};
  FoundSettingsRegistry found_;
  SerialPort com1_{
      1, {line_.slavePath(), found_}, loop_, [this] { return traps_.noteEvent(serialPortEvent(1)); }};
  SerialPort com2_{2, {(dir_.path() / "no-such-port").string(), found_}, loop_, [this] {
                     return traps_.noteEvent(serialPortEvent(2));
                   }};
  ChannelTable channels_{[this](std::string_view item) { console_.printWithoutBreakTest(item); }, com1_,
                         com2_};
  Journal journal_;
  CaptureProgram::GivenAnswers answers_;
  std::optional<SilentServer> server_;
  UniqueFd fifoReader_;
  std::string fifoBytes_;
  std::string toFeed_;
  std::string sent_;
  std::function<void()> feedOnce_;
  std::optional<EventLoop::TimerId> feeder_;
  std::function<bool()> readyAt_;
  std::function<void(WaitPoint)> beforeSignal_;
  bool quitPressed_ = false;
  bool signalSent_ = false;
  std::optional<WaitPoint> takenAt_;
  std::size_t watchesBefore_ = 0;
  std::size_t watchesLeft_ = 0;
  std::uint64_t stored_ = 0;
  ChannelTable::HeldBytes held_;
};

TEST_P(WaitPointEnd, ASignalThereEndsTheRunThroughItsOneEnd) {
  const EndCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(c.scene(*this));
  ASSERT_TRUE(runToTheEnd(c)) << "the run did not end through ProgramEnd";

  // Taken inside the case's wait point, which unwound with the run.
  EXPECT_TRUE(signalSent_) << "the program never reached " << waitPointName(c.point);
  ASSERT_TRUE(takenAt_.has_value());
  EXPECT_EQ(waitPointName(*takenAt_), waitPointName(c.point));
  EXPECT_FALSE(loop_.nestedIn().has_value());

  // Every byte taken off the line is in the target, in order, or counted
  // as dropped by a target that could not take it.
  const std::string bytes = captured();
  EXPECT_EQ(bytes, sent_.substr(0, bytes.size()));
  EXPECT_EQ(bytes.size() + held_.dropped, stored_);
  if (!c.mayDrop) {
    EXPECT_EQ(held_.dropped, 0u);
  }

  // Nothing is left waiting: no watch or timer of a wait, no channel open,
  // no tone, the terminal as found.
  EXPECT_EQ(watchesLeft_, watchesBefore_) << "a watch outlived its wait";
  EXPECT_EQ(loop_.timerCount(), 0u);
  EXPECT_TRUE(channels_.openOrder().empty());
  EXPECT_FALSE(bell_.playing());
  EXPECT_EQ(ttyAfterEnd_.c_lflag, ttyAsFound_.c_lflag);
  EXPECT_EQ(ttyAfterEnd_.c_iflag, ttyAsFound_.c_iflag);

  const std::vector<testing::LogfmtFields> events = journalEvents();
  ASSERT_FALSE(events.empty());

  const testing::LogfmtFields& last = events.back();
  EXPECT_EQ(last.at("event"), "end");
  if (c.reason == EndReason::Signal) {
    EXPECT_EQ(last.at("reason"), "signal");
    EXPECT_EQ(last.at("signal"), std::string("SIG") + sigabbrev_np(c.signo));
  } else {
    EXPECT_EQ(last.at("reason"), "break");
  }
  EXPECT_EQ(last.at("bytes"), std::to_string(bytes.size()));
}

// clang-format off
const EndCase kEndCases[] = {
    {WaitPoint::Idle,              SIGTERM, WaitPointEnd::capturing},
    {WaitPoint::Idle,              SIGHUP,  WaitPointEnd::capturing},
    {WaitPoint::LineOpen,          SIGTERM, WaitPointEnd::captureToAPortWithoutCts},
    {WaitPoint::ConsoleServerOpen, SIGHUP,  WaitPointEnd::silentConsoleServer},
    {WaitPoint::LineBytes,         SIGTERM, WaitPointEnd::slowFifoReader, EndReason::Signal, true},
    {WaitPoint::RoomInTarget,      SIGTERM, WaitPointEnd::stalledFifo, EndReason::Signal, true},
    {WaitPoint::Pause,             SIGHUP,  WaitPointEnd::deviceAway},
    {WaitPoint::Key,               SIGTERM, WaitPointEnd::atThePrompt},
    {WaitPoint::Key,               SIGINT,  WaitPointEnd::atThePrompt, EndReason::Break},
    {WaitPoint::BellTones,         SIGHUP,  WaitPointEnd::quitWhileTheToneSounds},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(EveryWaitPoint, WaitPointEnd, ::testing::ValuesIn(kEndCases),
                         [](const ::testing::TestParamInfo<EndCase>& info) {
                           std::string name(waitPointName(info.param.point));
                           std::erase(name, '-');
                           return name + "_" + sigabbrev_np(info.param.signo);
                         });

}  // namespace
}  // namespace sorvel
