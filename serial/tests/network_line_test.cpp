#include "serial/network_line.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "events/testing/raised.h"
#include "serial/serial_port.h"
#include "serial/telnet_codec.h"

namespace sorvel {
namespace {

using testing::codeRaisedBy;
using Bytes = std::vector<std::uint8_t>;
using namespace telnet;

// A console server on the loopback, run on the test's own event loop so the
// line's bounded waits serve it too: it answers the com port commands as the
// test scripts it, and records what the line sent.  A real server cannot be
// told to report a break or a framing error on demand; this one can.
class ScriptedServer {
 public:
  // On `port`, or on one the kernel picks.
  explicit ScriptedServer(EventLoop& loop, std::uint16_t port = 0) : loop_(loop) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_.get(), 4) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("no loopback listener");
    }
    port_ = ntohs(address.sin_port);
    listenWatch_ = loop_.watch(listener_.get(), POLLIN, [this](short) { accept(); });
  }
  ~ScriptedServer() {
    for (EventLoop::TimerId id : lateAnswers_) loop_.cancel(id);
    if (clientWatch_) loop_.unwatch(*clientWatch_);
    loop_.unwatch(listenWatch_);
  }

  std::string url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }

  // The script.
  bool silent = false;  // accepts and never says a word
  bool closeAtAccept = false;
  bool refuseComPort = false;                  // DONT COM-PORT-OPTION
  std::optional<std::uint32_t> speedAnswer;    // the speed it claims; the asked one when unset
  bool answersControl = true;                  // ser2net on a pty leaves SET-CONTROL unanswered
  std::optional<std::uint8_t> modemState;      // NOTIFY-MODEMSTATE once the masks are set
  Bytes afterProgrammed;                       // sent once the line asked for its line state
  Bytes afterSpeedAnswer;                      // sent right behind the speed's answer
  std::optional<Duration> controlAnswerDelay;  // SET-CONTROL answered this much later
  bool floodAfterProgrammed = false;           // negotiation requests as fast as it can, never reading again
  // Takes effect after afterProgrammed has been sent. Close ends the connection in the normal way,
  // Reset aborts it.
  enum class End { Stay, Close, Reset } endAfter = End::Stay;

  int accepted = 0;
  std::uint16_t port() const { return port_; }

  // What the line sent: its com port commands and any data bytes (none may be).
  std::vector<ComPortMessage> commands;
  Bytes dataFromLine;

  // The first value byte of the last command of that number.
  std::uint8_t lastValue(std::uint8_t command) const {
    // The list keeps growing across connections, so the last match belongs to the most recent
    // open. Zero means that the command was never sent.
    std::uint8_t last = 0;
    for (const ComPortMessage& sent : commands) {
      if (sent.command == command) last = sent.value[0];
    }
    return last;
  }

  // To a line that has gone already, nothing arrives: that is no failure here.
  void send(const Bytes& bytes) const { ::send(client_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL); }

 private:
  void accept() {
    if (clientWatch_) loop_.unwatch(*clientWatch_);
    clientWatch_.reset();
    client_.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (client_) ++accepted;
    if (closeAtAccept) client_.reset();
    if (!client_ || silent) return;
    send({Iac, refuseComPort ? Dont : Do, ComPort, Iac, Will, Binary, Iac, Do, Binary});
    decoder_.start();
    clientWatch_ = loop_.watch(client_.get(), POLLIN, [this](short) { receive(); });
  }

  void receive() {
    std::uint8_t raw[512];
    const ssize_t got = ::read(client_.get(), raw, sizeof raw);
    // At the end of the stream the socket stays readable, so keeping the watch would call this
    // again on each pass of the loop. The descriptor itself is held until the next accept.
    if (got <= 0) {
      loop_.unwatch(*clientWatch_);
      clientWatch_.reset();
      return;
    }
    decoder_.feed(std::span<const std::uint8_t>(raw, static_cast<std::size_t>(got)), out_);
    dataFromLine.insert(dataFromLine.end(), out_.data.begin(), out_.data.end());
    for (const ComPortMessage& command : out_.messages) answer(command);
  }

  void answer(const ComPortMessage& command) {
    commands.push_back(command);
    Bytes value(command.bytes().begin(), command.bytes().end());
    if (command.command == com_port::SetBaudRate && speedAnswer) {
      value = {static_cast<std::uint8_t>(*speedAnswer >> 24), static_cast<std::uint8_t>(*speedAnswer >> 16),
               static_cast<std::uint8_t>(*speedAnswer >> 8), static_cast<std::uint8_t>(*speedAnswer)};
    }
    Bytes reply = comPortCommand(static_cast<std::uint8_t>(command.command + com_port::ServerOffset), value);
    // In the same segment as the answer, so that the line reads both at once.
    if (command.command == com_port::SetBaudRate) {
      reply.insert(reply.end(), afterSpeedAnswer.begin(), afterSpeedAnswer.end());
    }
    if (command.command == com_port::SetControl && answersControl && controlAnswerDelay) {
      lateAnswers_.push_back(
          loop_.schedule(Clock::now() + *controlAnswerDelay, [this, reply] { send(reply); }));
    } else if (command.command != com_port::SetControl || answersControl) {
      send(reply);
    }
    if (command.command == com_port::SetModemStateMask && modemState) {
      send(comPortCommand(com_port::NotifyModemState + com_port::ServerOffset, Bytes{*modemState}));
    }
    if (command.command == com_port::SetModemStateMask) programmed();
  }

  void programmed() {
    if (!afterProgrammed.empty()) send(afterProgrammed);
    if (floodAfterProgrammed) {
      loop_.unwatch(*clientWatch_);
      clientWatch_ = loop_.watch(client_.get(), POLLOUT, [this](short) { flood(); });
      return;
    }
    if (endAfter == End::Reset) {
      const linger abort{1, 0};
      ::setsockopt(client_.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    if (endAfter != End::Stay) {
      loop_.unwatch(*clientWatch_);
      clientWatch_.reset();
      client_.reset();
    }
  }

  // DO for an option nobody takes: each is answered by a WONT.
  void flood() {
    static const Bytes requests = [] {
      Bytes many;
      for (int i = 0; i < 4096; ++i) many.insert(many.end(), {Iac, Do, 1});
      return many;
    }();
    while (::send(client_.get(), requests.data(), requests.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) {
      floodSent += requests.size();
    }
  }

 public:
  std::uint64_t floodSent = 0;

 private:
  EventLoop& loop_;
  std::vector<EventLoop::TimerId> lateAnswers_;
  UniqueFd listener_;
  UniqueFd client_;
  std::uint16_t port_ = 0;
  EventLoop::WatchId listenWatch_;
  std::optional<EventLoop::WatchId> clientWatch_;
  TelnetDecoder decoder_;
  TelnetOutput out_;
};

SerialSettings settings(const char* text) { return parseSerialSettings(text, SpeedRange::WithHighSpeeds); }

constexpr NetworkLineBounds kQuickBounds{std::chrono::seconds(5), std::chrono::seconds(5),
                                         std::chrono::milliseconds(300)};

// The declaration order matters: the server and the line keep using the loop, and the line the
// ring, so those are built earlier and destroyed later.
struct ConsoleServerLine : ::testing::Test {
  EventLoop loop;
  ScriptedServer server{loop};
  ReceiveRing ring;
  int notes = 0;
  NetworkLine line{loop, ring,
                   [this] {
                     ++notes;
                     return true;
                   },
                   kQuickBounds};

  // DS0, CS0 and CD0 require no modem line, so a test can open the line without scripting a modem
  // state.
  void open(const char* text = "9600,N,8,1,DS0,CS0,CD0") {
    line.connect(server.url());
    line.program(settings(text));
  }

  // Runs the loop until `done` or a generous bound.
  void serveUntil(const std::function<bool()>& done) {
    // The function returns at the deadline as well and reports nothing; the assertions that follow
    // have to notice that the condition was not met.
    const TimePoint deadline = Clock::now() + std::chrono::seconds(5);
    while (!done() && Clock::now() < deadline) loop.runOnce(deadline);
  }

  // What the reader gets until an error is raised (or nothing comes for a
  // while); the error's code, 0 when none.
  std::pair<Bytes, ErrorCode> readAll(std::size_t atMost) {
    // The list lives outside the lambda, so the bytes read before an error is raised are still
    // returned with its code.
    Bytes got;
    const ErrorCode code = codeRaisedBy([&] {
      while (got.size() < atMost) {
        // The deadline is renewed for each byte. A caller that asks for more bytes than will come,
        // without an error to end the read, waits five seconds.
        const TimePoint deadline = Clock::now() + std::chrono::seconds(5);
        while (line.atEnd() && Clock::now() < deadline) loop.runOnce(deadline);
        if (line.atEnd()) return;
        got.push_back(line.readByte());
      }
    });
    return {got, code};
  }
};

Bytes lineState(std::uint8_t state) {
  return comPortCommand(com_port::NotifyLineState + com_port::ServerOffset, Bytes{state});
}

TEST_F(ConsoleServerLine, ProgramsTheRemotePortFromTheSettingsAndSendsNothingElse) {
  open("2400,E,7,2,DS0,CS0,CD0");
  // Programming may be finished on the line's side before the server has read the last commands,
  // so the loop runs on until all eight are in.
  serveUntil([&] { return server.commands.size() >= 8; });
  std::vector<std::pair<std::uint8_t, Bytes>> sent;
  for (const ComPortMessage& m : server.commands)
    sent.emplace_back(m.command, Bytes(m.bytes().begin(), m.bytes().end()));
  // The comparison covers the order as well as the values. 2400 is 0x0960, hence the bytes 0, 0,
  // 0x09, 0x60, and even parity is sent as 3.
  EXPECT_EQ(sent, (std::vector<std::pair<std::uint8_t, Bytes>>{
                      {com_port::SetBaudRate, {0, 0, 0x09, 0x60}},
                      {com_port::SetDataSize, {7}},
                      {com_port::SetParity, {3}},
                      {com_port::SetStopSize, {2}},
                      {com_port::SetControl, {com_port::DtrOn}},
                      {com_port::SetControl, {com_port::RtsOn}},
                      {com_port::SetLineStateMask, {0x1E}},
                      {com_port::SetModemStateMask, {0xFF}},
                  }));
  EXPECT_TRUE(server.dataFromLine.empty());
  EXPECT_EQ(line.unanswered(), "");
  // The address is the device name without its scheme, that is host:port.
  EXPECT_EQ(line.address(), server.url().substr(std::string("rfc2217://").size()));
}

struct FramingCase {
  const char* settings;
  std::uint8_t dataSize;
  std::uint8_t parity;
  std::uint8_t stopSize;
};

TEST_F(ConsoleServerLine, EachParityAndFramingReachesTheServer) {
  constexpr FramingCase cases[] = {{"9600,O,5,1,RS,DS0,CS0,CD0", 5, 2, 1},
                                   {"9600,M,6,1,DS0,CS0,CD0", 6, 4, 1},
                                   {"9600,S,8,2,DS0,CS0,CD0", 8, 5, 2},
                                   {"9600,N,8,1,DS0,CS0,CD0", 8, 1, 1}};
  // The rounds share one line and one server, so each closes the line before the next open, and
  // lastValue picks out the newest command. Across this table and the test above, the parity
  // letters N, O, E, M and S map to 1 to 5.
  for (const FramingCase& c : cases) {
    open(c.settings);
    EXPECT_EQ(server.lastValue(com_port::SetDataSize), c.dataSize) << c.settings;
    EXPECT_EQ(server.lastValue(com_port::SetParity), c.parity) << c.settings;
    EXPECT_EQ(server.lastValue(com_port::SetStopSize), c.stopSize) << c.settings;
    line.close();
  }
}

TEST_F(ConsoleServerLine, RtsOffAndDtrOnAsTheModemControlSays) {
  open("9600,N,8,1,RS,DS0,CS0,CD0");
  // Positions 4 and 5 follow from the sending order: speed, data size, parity and stop size come
  // first, then DTR, then RTS.
  EXPECT_EQ(server.commands[4].value[0], com_port::DtrOn);
  EXPECT_EQ(server.commands[5].value[0], com_port::RtsOff);
}

TEST_F(ConsoleServerLine, EveryByteValueAndRunsOfFfArriveExact) {
  Bytes sent;
  for (int i = 0; i < 256; ++i) sent.push_back(static_cast<std::uint8_t>(i));
  sent.insert(sent.end(), 300, 0xFF);
  Bytes wire;
  // Telnet doubles a data byte of 0xFF, so the 556 bytes contain 301 that are sent twice and 857
  // go over the wire.
  for (std::uint8_t b : sent) {
    wire.push_back(b);
    if (b == Iac) wire.push_back(b);
  }
  server.afterProgrammed = wire;
  open();
  // Asking for exactly the expected number lets the read stop without waiting for more.
  auto [got, code] = readAll(sent.size());
  EXPECT_EQ(code, err::None);
  EXPECT_EQ(got, sent);
}

// For the timing file: the first byte of each read carries when it came.
TEST_F(ConsoleServerLine, TheFirstByteOfAReadCarriesItsTime) {
  // Both bytes leave in one send, so that they arrive in one read of the line; the second then
  // carries no time of its own.
  server.afterProgrammed = {'a', 'b'};
  open();
  const TimePoint before = Clock::now();
  EXPECT_EQ(readAll(1).first, (Bytes{'a'}));
  ASSERT_TRUE(line.readStartOfLastByte().has_value());
  EXPECT_LE(line.readStartOfLastByte()->monotonic, Clock::now());
  // The line may have received the byte while it was still opening, before the clock was noted, so
  // five seconds of slack are allowed.
  EXPECT_GE(line.readStartOfLastByte()->monotonic + std::chrono::seconds(5), before);
  EXPECT_EQ(readAll(1).first, (Bytes{'b'}));
  EXPECT_FALSE(line.readStartOfLastByte().has_value());
}

TEST_F(ConsoleServerLine, EightBitBytesAreMaskedToTheDataBits) {
  // The telnet escape is undone before the mask is applied: the pair of 0xFF becomes one byte and
  // then 0x7F, while 0xC1 & 0x7F gives 0x41.
  server.afterProgrammed = {0xC1, Iac, Iac};
  open("9600,N,7,1,DS0,CS0,CD0");
  EXPECT_EQ(readAll(2).first, (Bytes{0x41, 0x7F}));
}

struct LineStateCase {
  const char* name;
  std::uint8_t state;
  const char* settings;
  ErrorCode expected;
};

class LineStateErrors : public ConsoleServerLine, public ::testing::WithParamInterface<LineStateCase> {};

// The bytes before the report are read first, then the error; bytes after it
// are not delivered before the next open.
TEST_P(LineStateErrors, FailTheReadInTheirPlace) {
  const LineStateCase& c = GetParam();
  server.afterProgrammed = {'a', 'b'};
  const Bytes report = lineState(c.state);
  server.afterProgrammed.insert(server.afterProgrammed.end(), report.begin(), report.end());
  // This byte shows whether the report stops the reader: it is delivered when the report is no
  // error and held back when it is.
  server.afterProgrammed.push_back('c');
  open(c.settings);
  auto [got, code] = readAll(3);
  EXPECT_EQ(code, c.expected) << c.name;
  const Bytes expected = c.expected == err::None ? Bytes{'a', 'b', 'c'} : Bytes{'a', 'b'};
  EXPECT_EQ(got, expected) << c.name;
}

// Parity errors count just when the settings contain PE. The state 0x41 has no bit in common with
// the 0x1E mask the line asks for, so it must not disturb the data.
INSTANTIATE_TEST_SUITE_P(
    Reports, LineStateErrors,
    ::testing::Values(
        LineStateCase{"break", com_port::LineBreak, "9600,N,8,1,DS0,CS0,CD0", err::DeviceIoError},
        LineStateCase{"framing", com_port::LineFraming, "9600,N,8,1,DS0,CS0,CD0", err::DeviceIoError},
        LineStateCase{"overrun", com_port::LineOverrun, "9600,N,8,1,DS0,CS0,CD0", err::DeviceIoError},
        LineStateCase{"parity, checked", com_port::LineParity, "9600,E,7,1,PE,DS0,CS0,CD0",
                      err::DeviceIoError},
        LineStateCase{"parity, not checked", com_port::LineParity, "9600,E,7,1,DS0,CS0,CD0", err::None},
        LineStateCase{"data ready and shift register empty", 0x41, "9600,N,8,1,DS0,CS0,CD0", err::None}));

TEST_F(ConsoleServerLine, AServerThatKeepsAnotherSpeedIsTheWrongSettings) {
  server.speedAnswer = 19200;
  // Connecting stays outside the checked call: the connection itself succeeds, and the error has
  // to come from program(), which also leaves the line closed.
  line.connect(server.url());
  EXPECT_EQ(codeRaisedBy([&] { line.program(settings("9600,N,8,1,DS0,CS0,CD0")); }), err::BadFileName);
  EXPECT_FALSE(line.isOpen());
}

TEST_F(ConsoleServerLine, AServerThatRefusesComPortControlIsTheWrongSettings) {
  server.refuseComPort = true;
  line.connect(server.url());
  EXPECT_EQ(codeRaisedBy([&] { line.program(settings("9600,N,8,1,DS0,CS0,CD0")); }), err::BadFileName);
  EXPECT_FALSE(line.isOpen());
}

TEST_F(ConsoleServerLine, UnansweredControlDoesNotStopTheOpenAndIsNamed) {
  server.answersControl = false;
  server.afterProgrammed = {'x'};
  open();
  serveUntil([&] { return line.answersSettled(); });
  EXPECT_EQ(line.unanswered(), "dtr,rts");
  EXPECT_EQ(readAll(1).first, (Bytes{'x'}));
}

// ser2net on a pty answers the speed at once and DTR and RTS never: what it
// sends from the speed's answer on is the line's, and the open does not wait
// for the rest.
TEST_F(ConsoleServerLine, EveryByteFromTheSpeedsAnswerOnIsCapturedWithoutWaitingForControl) {
  server.answersControl = false;
  Bytes sent;
  for (int i = 0; i < 200; ++i) sent.push_back(static_cast<std::uint8_t>('a' + i % 26));
  server.afterSpeedAnswer = sent;
  server.afterProgrammed = {'!'};
  open();
  EXPECT_FALSE(line.answersSettled()) << "the open waited for the answers to DTR and RTS";
  sent.push_back('!');
  auto [got, code] = readAll(sent.size());
  EXPECT_EQ(code, err::None);
  EXPECT_EQ(got, sent);
}

// The journal's capture line waits for the answers' window, not the capture:
// what it names as unanswered is what stayed so, late answers counted.
TEST_F(ConsoleServerLine, AnswersAfterTheOpenAreCountedUntilTheWindowEnds) {
  struct Case {
    const char* name;
    bool answersControl;
    std::optional<Duration> delay;
    const char* unanswered;
  };
  const Case cases[] = {{"answered late", true, std::chrono::milliseconds(100), ""},
                        {"answered at once", true, std::nullopt, ""},
                        {"never answered", false, std::nullopt, "dtr,rts"}};
  for (const Case& c : cases) {
    server.answersControl = c.answersControl;
    server.controlAnswerDelay = c.delay;
    open();
    int settled = 0;
    std::string named;
    line.whenAnswersSettled([&] {
      ++settled;
      named = line.unanswered();
    });
    serveUntil([&] { return settled > 0; });
    EXPECT_EQ(settled, 1) << c.name;
    EXPECT_EQ(named, c.unanswered) << c.name;
    line.close();
    EXPECT_EQ(settled, 1) << c.name;
  }
}

// A line lost or closed inside the window settles with what was unanswered
// then, so that the journal's capture line comes before the failure's.
TEST_F(ConsoleServerLine, ALineClosedInsideTheAnswersWindowSettlesAtTheClose) {
  server.answersControl = false;
  open();
  bool settled = false;
  line.whenAnswersSettled([&] { settled = true; });
  serveUntil([&] { return line.unanswered() == "dtr,rts"; });
  EXPECT_FALSE(settled);
  line.close();
  EXPECT_TRUE(settled);
  EXPECT_EQ(line.unanswered(), "dtr,rts");
}

// A server that sends negotiation requests and never reads the replies: the
// queue of replies stays bounded, the line fails as a hang-up, and the
// queue's room is given back at the close.
TEST_F(ConsoleServerLine, AServerThatNeverReadsItsRepliesLosesTheLineWithBoundedMemory) {
  server.floodAfterProgrammed = true;
  open();
  std::size_t mostQueued = 0;
  ErrorCode code = err::None;
  const TimePoint deadline = Clock::now() + std::chrono::seconds(30);
  while (code == err::None && Clock::now() < deadline) {
    loop.runOnce(Clock::now() + std::chrono::milliseconds(100));
    mostQueued = std::max(mostQueued, line.repliesQueued());
    code = codeRaisedBy([&] {
      while (!line.atEnd()) line.readByte();
    });
  }
  EXPECT_EQ(code, err::DeviceIoError);
  EXPECT_LE(mostQueued, kReplyQueueBound);
  EXPECT_GT(server.floodSent, kReplyQueueBound) << "the server sent too little to test the bound";
  line.close();
  EXPECT_EQ(line.replyQueueCapacity(), 0U);
}

TEST_F(ConsoleServerLine, ASilentServerLeavesEverySettingUnansweredWithinTheBound) {
  server.silent = true;
  const TimePoint start = Clock::now();
  open();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));  // the bounds, not a hang
  // The names come in the order in which the settings are sent. The two mask commands are not
  // listed, although they go unanswered too.
  EXPECT_EQ(line.unanswered(), "speed,data-size,parity,stop-size,dtr,rts");
}

TEST_F(ConsoleServerLine, RequiredModemLinesComeFromTheServersNotice) {
  // DS100 and CS100 make DSR and CTS required. The first notice reports both; the second lacks
  // DSR, so the open fails with a timeout and the line ends up closed.
  server.modemState = modem_status::Dsr | modem_status::Cts;
  EXPECT_EQ(codeRaisedBy([&] { open("9600,N,8,1,DS100,CS100,CD0"); }), err::None);
  line.close();
  server.modemState = modem_status::Cts;
  EXPECT_EQ(codeRaisedBy([&] { open("9600,N,8,1,DS100,CS100,CD0"); }), err::DeviceTimeout);
  EXPECT_FALSE(line.isOpen());
}

TEST_F(ConsoleServerLine, AClosedOrResetConnectionIsAHangUpAfterTheBytesHeld) {
  for (auto end : {ScriptedServer::End::Close, ScriptedServer::End::Reset}) {
    server.afterProgrammed = {'1', '2', '3'};
    server.endAfter = end;
    open();
    auto [got, code] = readAll(10);
    EXPECT_EQ(code, err::DeviceIoError);
    // A reset may overtake bytes the kernel had not handed over yet; a close never.
    if (end == ScriptedServer::End::Close) {
      EXPECT_EQ(got, (Bytes{'1', '2', '3'}));
    }
    // A handler learns of the data and the hang-up through this callback, so it must have been
    // called by now.
    EXPECT_GT(notes, 0);
    line.close();
  }
}

// ser2net closes at once when its device cannot be opened.
TEST_F(ConsoleServerLine, AServerThatClosesDuringTheOpenIsNotThere) {
  server.closeAtAccept = true;
  // The kernel completes the handshake for a listening socket on its own, so connecting succeeds,
  // and the close is noticed while the line is being programmed.
  line.connect(server.url());
  EXPECT_EQ(codeRaisedBy([&] { line.program(settings("9600,N,8,1,DS0,CS0,CD0")); }), err::DeviceUnavailable);
  EXPECT_FALSE(line.isOpen());
}

struct ConnectCase {
  const char* name;
  std::string device;
};

TEST(NetworkLineConnect, NoServerNoAddressOrAMalformedNameIsADeviceNotThere) {
  EventLoop loop;
  ReceiveRing ring;
  NetworkLine line(loop, ring, nullptr,
                   {std::chrono::seconds(3), std::chrono::seconds(3), std::chrono::seconds(1)});
  // A port just released by a listener has nobody behind it.
  std::string freePort;
  {
    EventLoop other;
    // The temporary server is destroyed at the end of this statement, which leaves a port number
    // that was valid a moment ago and now refuses connections.
    freePort = ScriptedServer(other).url();
  }
  // Each case fails at a different stage, namely the TCP connection, the parsing of the name and
  // the lookup, yet the caller sees the same code. The .invalid domain is reserved and never
  // resolves.
  const ConnectCase cases[] = {{"refused", freePort},
                               {"malformed", "rfc2217://127.0.0.1"},
                               {"unresolvable", "rfc2217://no-such-host.invalid:2217"}};
  for (const ConnectCase& c : cases) {
    EXPECT_EQ(codeRaisedBy([&] { line.connect(c.device); }), err::DeviceUnavailable) << c.name;
    EXPECT_FALSE(line.isOpen()) << c.name;
  }
}

// The name is looked up on the helper thread; the ThreadSanitizer build runs this.
TEST_F(ConsoleServerLine, AHostNameIsLookedUpWithoutStoppingTheLoop) {
  const std::string url = server.url();
  // The server's URL holds a numeric address, which needs no lookup, so just its port is kept and
  // put behind a name.
  line.connect("rfc2217://localhost:" + url.substr(url.rfind(':') + 1));
  line.program(settings("9600,N,8,1,DS0,CS0,CD0"));
  EXPECT_TRUE(line.isOpen());
  // The test asks for a colon in the address and leaves open which numeric or textual host stands
  // before it.
  EXPECT_NE(line.address().find(':'), std::string::npos);
}

// A listener whose queue of connections is full: the kernel drops the next
// handshake, so a connect to it waits as one to a silent host does.
struct FullListener {
  UniqueFd listener;
  std::vector<UniqueFd> queued;
  std::uint16_t port = 0;
  FullListener() {
    listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener.get(), 0) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("no loopback listener");
    }
    port = ntohs(address.sin_port);
    for (int i = 0; i < 3; ++i) {
      UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      // In progress or queued: either fills the queue.
      const int started = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), size);
      if (started != 0 && errno != EINPROGRESS) throw std::runtime_error("no connection to fill the queue");
      queued.push_back(std::move(fd));
    }
  }
  std::string url() const { return "rfc2217://127.0.0.1:" + std::to_string(port); }
};

struct EndOfProgram {};

// F1 or a signal is taken at the waits' step boundaries: the end leaves the
// connect at once, with nothing left open, instead of after its bound.
TEST(NetworkLineConnect, TheProgramsEndLeavesAConnectThatWaitsAtOnce) {
  FullListener full;
  EventLoop loop;
  ReceiveRing ring;
  NetworkLine line(loop, ring, nullptr,
                   {std::chrono::seconds(60), std::chrono::seconds(60), std::chrono::seconds(60)});
  int turns = 0;
  bool endAsked = false;
  // F1 pressed a moment after the connect began.
  const EventLoop::TimerId f1 =
      loop.schedule(Clock::now() + std::chrono::milliseconds(50), [&] { endAsked = true; });
  line.setWaitHook([&] {
    ++turns;
    if (endAsked) throw EndOfProgram{};
  });
  const TimePoint start = Clock::now();
  EXPECT_THROW(line.connect(full.url()), EndOfProgram);
  loop.cancel(f1);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30)) << "waited for the connect's bound";
  EXPECT_GT(turns, 0);
  EXPECT_FALSE(line.isOpen());
}

// A name lookup that hangs (a DNS server that never answers) is waited for
// again by the next passes, not joined by a thread at each.
TEST(NetworkLineConnect, AHangingLookupKeepsOneThreadAcrossPassesAndItsAnswerIsUsed) {
  EventLoop loop;
  ScriptedServer server(loop);
  const std::string url = server.url();
  const std::string port = url.substr(url.rfind(':') + 1);
  struct Dns {
    std::mutex mutex;
    std::condition_variable answer;
    bool released = false;
    int calls = 0;
  };
  auto dns = std::make_shared<Dns>();
  NameResolver slow = [dns, port](const NetworkAddress& name) {
    std::unique_lock lock(dns->mutex);
    ++dns->calls;
    dns->answer.wait(lock, [&] { return dns->released; });
    SocketAddress loopback;
    auto* in4 = reinterpret_cast<sockaddr_in*>(&loopback.storage);
    in4->sin_family = AF_INET;
    in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in4->sin_port = htons(name.port);
    loopback.length = sizeof(sockaddr_in);
    return std::vector<SocketAddress>{loopback};
  };
  ReceiveRing ring;
  NetworkLine line(loop, ring, nullptr,
                   {std::chrono::milliseconds(50), std::chrono::seconds(5), std::chrono::milliseconds(300)},
                   slow);
  const std::string device = "rfc2217://console.lab.example:" + port;
  for (int pass = 0; pass < 3; ++pass) {
    EXPECT_EQ(codeRaisedBy([&] { line.connect(device); }), err::DeviceUnavailable) << pass;
  }
  {
    std::lock_guard lock(dns->mutex);
    EXPECT_EQ(dns->calls, 1);
    dns->released = true;
  }
  dns->answer.notify_all();
  // The answer comes at last: the next pass connects with it, asking no more.
  ErrorCode code = err::DeviceUnavailable;
  for (int pass = 0; pass < 100 && code != err::None; ++pass)
    code = codeRaisedBy([&] { line.connect(device); });
  EXPECT_EQ(code, err::None);
  EXPECT_TRUE(line.isOpen());
  std::lock_guard lock(dns->mutex);
  EXPECT_EQ(dns->calls, 1);
}

// While the line is down the probe tries the server on a growing schedule;
// the connection it makes once the server listens again is the next open's,
// so the server (ser2net takes one connection a port) sees one client.
TEST(NetworkLineReturn, AServerBackIsFoundByTheProbeAndItsConnectionIsTheOpens) {
  EventLoop loop;
  std::optional<ScriptedServer> server(std::in_place, loop);
  const std::string url = server->url();
  const std::uint16_t port = server->port();
  server.reset();  // the server stops: nobody at the port
  ReceiveRing ring;
  NetworkLine line(loop, ring, nullptr, kQuickBounds);
  EXPECT_EQ(codeRaisedBy([&] { line.connect(url); }), err::DeviceUnavailable);
  ASSERT_TRUE(line.watchForReturn());
  const auto runFor = [&](Duration span, const std::function<bool()>& done) {
    const TimePoint end = Clock::now() + span;
    while (!done() && Clock::now() < end) loop.runOnce(end);
  };
  runFor(std::chrono::milliseconds(400), [] { return false; });
  EXPECT_FALSE(line.serverReturned());
  server.emplace(loop, port);
  runFor(std::chrono::seconds(10), [&] { return line.serverReturned(); });
  ASSERT_TRUE(line.serverReturned());
  line.stopWatchingForReturn();
  line.connect(url);
  line.program(settings("9600,N,8,1,DS0,CS0,CD0"));
  EXPECT_TRUE(line.isOpen());
  EXPECT_EQ(server->accepted, 1);
  EXPECT_FALSE(server->commands.empty());
}

// A probe's connection that the server closed before the open is not used:
// the open connects afresh.
TEST(NetworkLineReturn, AHandedOverConnectionClosedMeanwhileIsReplacedByANewOne) {
  EventLoop loop;
  ScriptedServer server(loop);
  server.closeAtAccept = true;
  ReceiveRing ring;
  NetworkLine line(loop, ring, nullptr, kQuickBounds);
  line.connect(server.url());
  line.close();
  ASSERT_TRUE(line.watchForReturn());
  const TimePoint end = Clock::now() + std::chrono::seconds(10);
  while ((!line.serverReturned() || server.accepted < 2) && Clock::now() < end) loop.runOnce(end);
  ASSERT_TRUE(line.serverReturned());
  line.stopWatchingForReturn();
  // The close reaches this side.
  const TimePoint settle = Clock::now() + std::chrono::milliseconds(100);
  while (Clock::now() < settle) loop.runOnce(settle);
  server.closeAtAccept = false;
  line.connect(server.url());
  line.program(settings("9600,N,8,1,DS0,CS0,CD0"));
  EXPECT_TRUE(line.isOpen());
  EXPECT_EQ(server.accepted, 3);
}

// What the pause waits for depends on why the console server's line failed:
// a lost connection and a server not reached are worth its probe; a server
// that closes during the open is not (it would accept again at once).
TEST(SerialPortOnAConsoleServer, ItsFailuresSayWhetherTheServerIsWorthWaitingFor) {
  EventLoop loop;
  std::string freePort;
  {
    EventLoop other;
    freePort = ScriptedServer(other).url();
  }
  ScriptedServer server(loop);
  FoundSettingsRegistry found;
  SerialPort port(1, {freePort, found}, loop, [] { return true; });
  constexpr const char* kSettings = "9600,N,8,1,DS0,CS0,CD0";

  EXPECT_EQ(codeRaisedBy([&] { port.open(kSettings); }), err::DeviceUnavailable);
  EXPECT_EQ(port.takeLastFailure(), LineFailure::NoDevice);

  port.nameDevice(server.url());
  server.closeAtAccept = true;
  EXPECT_EQ(codeRaisedBy([&] { port.open(kSettings); }), err::DeviceUnavailable);
  EXPECT_EQ(port.takeLastFailure(), LineFailure::Other);

  server.closeAtAccept = false;
  server.endAfter = ScriptedServer::End::Close;
  port.open(kSettings);
  EXPECT_EQ(port.takeLastFailure(), LineFailure::None) << "an open that succeeded left a failure behind";
  const ErrorCode code = codeRaisedBy([&] {
    const TimePoint deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
      if (!port.atEnd()) port.readByte();
      loop.runOnce(Clock::now() + std::chrono::milliseconds(20));
    }
  });
  EXPECT_EQ(code, err::DeviceIoError);
  EXPECT_EQ(port.takeLastFailure(), LineFailure::HungUp);
  EXPECT_EQ(port.takeLastFailure(), LineFailure::None) << "taking the failure forgets it";
  EXPECT_TRUE(port.watchServerReturn());
  port.stopWatchingServerReturn();
}

}  // namespace
}  // namespace sorvel
