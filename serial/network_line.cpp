#include "serial/network_line.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "events/error_locations.h"
#include "events/wait_points.h"
#include "serial/modem_wait.h"
#include "serial/network_address.h"

namespace sorvel {

namespace {

// A dead server or a pulled cable is noticed within about ten seconds of
// silence (keepalive probes), or of data not acknowledged (user timeout).
struct SocketOption {
  int level;
  int name;
  int value;
};
constexpr SocketOption socketOptions[] = {
    {SOL_SOCKET, SO_KEEPALIVE, 1}, {IPPROTO_TCP, TCP_KEEPIDLE, 4},         {IPPROTO_TCP, TCP_KEEPINTVL, 2},
    {IPPROTO_TCP, TCP_KEEPCNT, 3}, {IPPROTO_TCP, TCP_USER_TIMEOUT, 10000}, {IPPROTO_TCP, TCP_NODELAY, 1},
};

// SET-PARITY values for lineControl's parity bits (index = bits >> 3): 1
// none, 2 odd, 3 even, 4 mark, 5 space.
constexpr std::uint8_t parityValues[] = {1, 2, 1, 3, 1, 4, 1, 5};

// The line errors the server is asked to report: the same four the local
// line marks or counts.
constexpr std::uint8_t kLineStateMask =
    com_port::LineBreak | com_port::LineFraming | com_port::LineParity | com_port::LineOverrun;
// Every modem line and its change.
constexpr std::uint8_t kModemStateMask = 0xFF;

// Which SET-CONTROL answer answers which line: 7-9 are the DTR values, 10-12
// the RTS ones.
bool answersDtr(std::uint8_t value) { return value >= 7 && value <= 9; }
bool answersRts(std::uint8_t value) { return value >= 10 && value <= 12; }

std::uint32_t bigEndian32(std::span<const std::uint8_t> bytes) {
  std::uint32_t value = 0;
  for (std::uint8_t byte : bytes.first(4)) value = value << 8 | byte;
  return value;
}

// Breaks, framing errors and overruns fail the read as on a local line;
// parity errors only when the settings ask for them (PE).
ErrorCode lineStateError(std::uint8_t state, bool parityCheck) {
  if (state & (com_port::LineBreak | com_port::LineFraming | com_port::LineOverrun))
    return err::DeviceIoError;
  if ((state & com_port::LineParity) && parityCheck) return err::DeviceIoError;
  return err::None;
}

bool wouldBlock(int errnoValue) { return errnoValue == EAGAIN || errnoValue == EWOULDBLOCK; }

}  // namespace

NetworkLine::NetworkLine(EventLoop& loop, ReceiveRing& ring, std::function<bool()> noteSerialData,
                         NetworkLineBounds bounds, NameResolver resolve)
    : loop_(loop),
      ring_(ring),
      noteSerialData_(std::move(noteSerialData)),
      bounds_(bounds),
      resolve_(std::move(resolve)) {
  if (!noteSerialData_) noteSerialData_ = [] { return false; };
}

void NetworkLine::connect(std::string_view device) {
  try {
    close();
    connectToServer(device);
  } catch (...) {
    close();
    throw;
  }
}

void NetworkLine::program(const SerialSettings& settings) {
  try {
    dataMask_ = settings.dataMask;
    parityCheck_ = settings.parityCheck;
    opening_ = true;
    programPort(settings);
    askForLineState();
    const bool linesUp = waitForModemLines(
        settings.requiredLines, settings.openWait, [this] { return modemState_; }, [this] { waitOneTick(); });
    if (!linesUp) raiseError(err::DeviceTimeout, loc::PortOpenWait);
    opening_ = false;
    noteAfterOpen();
  } catch (...) {
    opening_ = false;
    close();
    throw;
  }
}

// Bytes stored during the open are told of from the loop's next turn: told
// at once, they would start the program's reader before the caller has
// bound the record they go into.
void NetworkLine::noteAfterOpen() {
  if (ring_.empty() && !ring_.errorDue()) return;
  openNote_ = loop_.schedule(Clock::now(), [this] {
    openNote_.reset();
    if (isOpen()) noteSerialData_();
  });
}

void NetworkLine::noteData() {
  if (!opening_) noteSerialData_();
}

void NetworkLine::close() noexcept {
  settleAnswers();
  if (openNote_) loop_.cancel(*openNote_);
  openNote_.reset();
  if (watch_) loop_.unwatch(*watch_);
  watch_.reset();
  socket_.reset();
  phase_ = Phase::Closed;
  // The room too: a queue that grew for a server that did not read is given back.
  std::vector<std::uint8_t>().swap(outbox_);
  receivePaused_ = false;
}

void NetworkLine::whenAnswersSettled(std::function<void()> settled) {
  if (answersSettled_) {
    settled();
    return;
  }
  onAnswersSettled_ = std::move(settled);
}

void NetworkLine::startAnswerWindow() {
  answersSettled_ = false;
  answerWindow_ = loop_.schedule(Clock::now() + bounds_.answers, [this] {
    answerWindow_.reset();
    settleAnswers();
  });
}

// What is unanswered now stays so for the journal.
void NetworkLine::settleAnswers() noexcept {
  if (answerWindow_) loop_.cancel(*answerWindow_);
  answerWindow_.reset();
  if (answersSettled_) return;
  answersSettled_ = true;
  std::function<void()> settled = std::exchange(onAnswersSettled_, nullptr);
  try {
    if (settled) settled();
  } catch (const std::bad_alloc&) {
    // No memory for the journal's line: the line itself goes on.
  }
}

void NetworkLine::connectToServer(std::string_view device) {
  const std::optional<NetworkAddress> name = parseNetworkAddress(device);
  if (!name) raiseError(err::DeviceUnavailable, loc::NetworkName);
  if (takeHandedOver(device)) return;
  // A lookup of this name still running from an earlier open is waited for
  // again rather than joined by a second thread.
  if (lookup_ && !(lookup_->address() == *name)) lookup_.reset();
  try {
    if (!lookup_) lookup_.emplace(*name, resolve_);
  } catch (const std::system_error&) {
    // No thread or eventfd to be had now: like a name that does not resolve,
    // tried again at the next pass.
    raiseError(err::DeviceUnavailable, loc::NetworkLookup);
  }
  NameLookup& lookup = *lookup_;
  {
    const EventLoop::WatchId id = loop_.watch(lookup.readyFd(), POLLIN, [](short) {});
    struct Unwatch {
      EventLoop& loop;
      EventLoop::WatchId id;
      ~Unwatch() { loop.unwatch(id); }
    } unwatch{loop_, id};
    if (!waitUntil(waitInConsoleServerOpen, Clock::now() + bounds_.lookup, [&] { return lookup.done(); })) {
      raiseError(err::DeviceUnavailable, loc::NetworkLookup);
    }
  }
  const std::vector<SocketAddress> addresses = lookup.addresses();
  lookup_.reset();
  serverDevice_ = device;
  serverAddress_.reset();
  if (!addresses.empty()) serverAddress_ = addresses.front();
  const TimePoint deadline = Clock::now() + bounds_.connect;
  for (const SocketAddress& address : addresses) {
    if (connectTo(address, deadline)) {
      serverAddress_ = address;
      address_ = address.text();
      setUpSocket();
      return;
    }
    if (Clock::now() >= deadline) break;
  }
  raiseError(err::DeviceUnavailable, loc::NetworkConnect);
}

bool NetworkLine::watchForReturn() {
  probe_.reset();
  if (!serverAddress_) return false;
  probe_.emplace(loop_, *serverAddress_);
  return true;
}

void NetworkLine::stopWatchingForReturn() {
  if (probe_ && probe_->returned()) handedOver_ = probe_->takeConnection();
  probe_.reset();
}

// A probe's connection still up (the server may have closed it meanwhile):
// taken as this connect's.
bool NetworkLine::takeHandedOver(std::string_view device) {
  UniqueFd held = std::move(handedOver_);
  if (!held || device != serverDevice_ || !serverAddress_) return false;
  std::uint8_t byte = 0;
  const ssize_t peeked = ::recv(held.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (peeked == 0 || (peeked < 0 && !wouldBlock(errno))) return false;
  socket_ = std::move(held);
  address_ = serverAddress_->text();
  setUpSocket();
  return true;
}

bool NetworkLine::connectTo(const SocketAddress& address, TimePoint deadline) {
  UniqueFd fd(::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd) return false;
  if (::connect(fd.get(), address.get(), address.length) != 0) {
    if (errno != EINPROGRESS) return false;
    bool writable = false;
    const EventLoop::WatchId id = loop_.watch(fd.get(), POLLOUT, [&](short) { writable = true; });
    struct Unwatch {
      EventLoop& loop;
      EventLoop::WatchId id;
      ~Unwatch() { loop.unwatch(id); }
    } unwatch{loop_, id};
    if (!waitUntil(waitInConsoleServerOpen, deadline, [&] { return writable; })) return false;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return false;
  }
  socket_ = std::move(fd);
  return true;
}

void NetworkLine::setUpSocket() {
  // Best effort: a kernel without one of these still gives a working line.
  for (const SocketOption& option : socketOptions) {
    ::setsockopt(socket_.get(), option.level, option.name, &option.value, sizeof option.value);
  }
  phase_ = Phase::Negotiating;
  ring_.clear();
  modemState_ = 0;
  readStarts_.clear();
  lastByteReadStart_.reset();
  receivePaused_ = false;
  socketMayHoldMore_ = true;
  watch_ = loop_.watch(socket_.get(), POLLIN, [this](short revents) { onSocket(revents); });
}

void NetworkLine::programPort(const SerialSettings& settings) {
  send(decoder_.start());
  const bool agreed = waitUntil(waitInConsoleServerOpen, Clock::now() + bounds_.answers, [this] {
    return decoder_.comPortAccepted() || decoder_.comPortRefused() || phase_ == Phase::Lost;
  });
  if (phase_ == Phase::Lost) raiseError(err::DeviceUnavailable, loc::NetworkClosedAtOpen);
  if (agreed && decoder_.comPortRefused()) raiseError(err::BadFileName, loc::NetworkComPortRefused);

  askedSpeed_ = settings.bitsPerSecond;
  answeredSpeed_.reset();
  const std::uint8_t speed[] = {
      static_cast<std::uint8_t>(askedSpeed_ >> 24), static_cast<std::uint8_t>(askedSpeed_ >> 16),
      static_cast<std::uint8_t>(askedSpeed_ >> 8), static_cast<std::uint8_t>(askedSpeed_)};
  const std::uint8_t dataSize[] = {
      static_cast<std::uint8_t>(5 + (settings.lineControl & line_control::WordLengthMask))};
  const std::uint8_t parity[] = {parityValues[(settings.lineControl & line_control::ParityMask) >> 3]};
  const std::uint8_t stopSize[] = {
      static_cast<std::uint8_t>(settings.lineControl & line_control::TwoStopBits ? 2 : 1)};
  const std::uint8_t dtr[] = {settings.modemControl & modem_control::Dtr ? com_port::DtrOn
                                                                         : com_port::DtrOff};
  const std::uint8_t rts[] = {settings.modemControl & modem_control::Rts ? com_port::RtsOn
                                                                         : com_port::RtsOff};
  send(comPortCommand(com_port::SetBaudRate, speed));
  send(comPortCommand(com_port::SetDataSize, dataSize));
  send(comPortCommand(com_port::SetParity, parity));
  send(comPortCommand(com_port::SetStopSize, stopSize));
  send(comPortCommand(com_port::SetControl, dtr));
  send(comPortCommand(com_port::SetControl, rts));
  answers_ = {{"speed", com_port::SetBaudRate, false}, {"data-size", com_port::SetDataSize, false},
              {"parity", com_port::SetParity, false},  {"stop-size", com_port::SetStopSize, false},
              {"dtr", com_port::SetControl, false},    {"rts", com_port::SetControl, false}};
  startAnswerWindow();

  // Only the speed is waited for: the bytes that follow its answer are the
  // line's (noteAnswer starts receiving there), and the other answers come
  // while they are captured.  A server that never answers it is taken as
  // keeping the speed, from the window's end on.
  waitUntil(waitInConsoleServerOpen, Clock::now() + bounds_.answers,
            [this] { return phase_ == Phase::Lost || answeredSpeed_.has_value(); });
  if (phase_ == Phase::Lost) raiseError(err::DeviceUnavailable, loc::NetworkClosedAtOpen);
  // Capturing at another speed would store noise as data.
  if (answeredSpeed_ && *answeredSpeed_ != askedSpeed_)
    raiseError(err::BadFileName, loc::NetworkSpeedNotKept);
  phase_ = Phase::Receiving;
}

void NetworkLine::askForLineState() {
  const std::uint8_t lineMask[] = {kLineStateMask};
  const std::uint8_t modemMask[] = {kModemStateMask};
  send(comPortCommand(com_port::SetLineStateMask, lineMask));
  send(comPortCommand(com_port::SetModemStateMask, modemMask));
}

std::string NetworkLine::unanswered() const {
  std::string names;
  for (const Answer& answer : answers_) {
    if (answer.answered) continue;
    if (!names.empty()) names += ',';
    names += answer.name;
  }
  return names;
}

// Keys, signals and the line are handled while the open waits, at the wait
// point `wait` names.
bool NetworkLine::waitUntil(NestedWait wait, TimePoint deadline, const std::function<bool()>& done) {
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    wait(loop_, deadline);
    if (waitHook_) waitHook_();
  }
  return true;
}

void NetworkLine::waitOneTick() {
  const TimePoint boundary = nextTickBoundary(Clock::now());
  waitUntil(waitInLineOpen, boundary, [] { return false; });
}

bool NetworkLine::atEnd() {
  if (!isOpen()) return true;
  // As on a local line: only a read that filled the ring may have left bytes
  // in the socket; any others wake the program's next wait.
  if (ring_.empty() && !ring_.errorDue() && socketMayHoldMore_) takeLineBytesReady(loop_);
  return ring_.empty() && !ring_.errorDue();
}

std::uint8_t NetworkLine::readByte() {
  if (!isOpen()) raiseError(err::BadFileMode, loc::PortReadClosed);
  for (;;) {
    if (auto byte = ring_.take()) {
      lastByteReadStart_ = readStarts_.takeFor(ring_.taken() - 1);
      if (receivePaused_) {
        receivePaused_ = false;
        updateEvents();
      }
      return *byte;
    }
    waitForLineBytes(loop_);
  }
}

std::optional<std::uint8_t> NetworkLine::takeHeldByte() noexcept {
  if (!isOpen()) return std::nullopt;
  return ring_.takeHeld();
}

void NetworkLine::send(std::span<const std::uint8_t> bytes) {
  if (phase_ == Phase::Lost) return;
  if (outbox_.size() + bytes.size() > kReplyQueueBound) {
    connectionLost();
    return;
  }
  outbox_.insert(outbox_.end(), bytes.begin(), bytes.end());
  sendPending();
}

// Commands are a few bytes at a time, so they nearly always go at once; what
// the socket cannot take waits for it to be writable.
void NetworkLine::sendPending() {
  while (!outbox_.empty()) {
    const ssize_t sent = ::send(socket_.get(), outbox_.data(), outbox_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) {
      if (!wouldBlock(errno)) connectionLost();
      break;
    }
    outbox_.erase(outbox_.begin(), outbox_.begin() + sent);
  }
  updateEvents();
}

// Nothing is read while replies wait for the server to take them: a server
// that sends requests and never reads then stops itself, and the queue
// stays within what one read can add.
void NetworkLine::updateEvents() {
  if (!watch_) return;
  short events = receivePaused_ || !outbox_.empty() ? 0 : POLLIN;
  if (!outbox_.empty()) events |= POLLOUT;
  loop_.setEvents(*watch_, events);
}

void NetworkLine::onSocket(short revents) {
  if ((revents & POLLOUT) != 0) sendPending();
  if (phase_ == Phase::Lost) return;
  if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) receive(revents);
}

// Once per wake-up, never more raw bytes than the ring has room for: the
// decoded data is never longer than what carried it.
void NetworkLine::receive(short revents) {
  const bool receiving = phase_ == Phase::Receiving;
  if (receiving && ring_.room() == 0) {
    receivePaused_ = true;
    socketMayHoldMore_ = true;
    updateEvents();
    return;
  }
  std::array<std::uint8_t, ReceiveRing::capacity> raw;
  const std::size_t wanted = receiving ? ring_.room() : raw.size();
  const ssize_t got = readRetrying(socket_.get(), raw.data(), wanted);
  if (got > 0) {
    // The moment the bytes came off the connection, for the timing of the capture.
    const ReadTime readAt{Clock::now(), std::chrono::system_clock::now()};
    const std::uint64_t storedBefore = ring_.stored();
    socketMayHoldMore_ = static_cast<std::size_t>(got) == wanted;
    decoder_.feed(std::span<const std::uint8_t>(raw.data(), static_cast<std::size_t>(got)), decoded_);
    if (!decoded_.replies.empty()) send(decoded_.replies);
    deliver(decoded_);
    if (ring_.stored() != storedBefore) readStarts_.noteRead(storedBefore, readAt);
    if (phase_ == Phase::Receiving && ring_.room() == 0) {
      receivePaused_ = true;
      updateEvents();
    }
    return;
  }
  if (got < 0 && wouldBlock(errno) && (revents & (POLLHUP | POLLERR)) == 0) return;
  // Closed by the server, reset, or timed out by keepalive or the user timeout.
  connectionLost();
}

void NetworkLine::deliver(const TelnetOutput& out) {
  std::size_t from = 0;
  for (const ComPortMessage& message : out.messages) {
    store(std::span<const std::uint8_t>(out.data).subspan(from, message.dataBefore - from));
    from = message.dataBefore;
    handle(message);
  }
  store(std::span<const std::uint8_t>(out.data).subspan(from));
}

void NetworkLine::store(std::span<const std::uint8_t> bytes) {
  if (phase_ != Phase::Receiving) return;
  for (std::uint8_t byte : bytes) {
    if (ring_.store(static_cast<std::uint8_t>(byte & dataMask_))) noteData();
  }
}

void NetworkLine::handle(const ComPortMessage& message) {
  if (message.command < com_port::ServerOffset || message.size == 0) return;
  const auto command = static_cast<std::uint8_t>(message.command - com_port::ServerOffset);
  switch (command) {
    case com_port::NotifyLineState: {
      const ErrorCode code = lineStateError(message.value[0], parityCheck_);
      if (code != err::None && phase_ == Phase::Receiving) {
        // After every byte stored so far: the good bytes before it are kept.
        ring_.recordError(code);
        noteData();
      }
      return;
    }
    case com_port::NotifyModemState:
      modemState_ = message.value[0];
      return;
    default:
      noteAnswer(message);
      return;
  }
}

void NetworkLine::noteAnswer(const ComPortMessage& message) {
  const auto command = static_cast<std::uint8_t>(message.command - com_port::ServerOffset);
  if (command == com_port::SetBaudRate && message.size >= 4 && !answeredSpeed_) {
    answeredSpeed_ = bigEndian32(message.bytes());
    // The port runs at the asked speed from here: what follows is the line's.
    if (phase_ == Phase::Negotiating && *answeredSpeed_ == askedSpeed_) phase_ = Phase::Receiving;
  }
  const char* line = nullptr;
  if (command == com_port::SetControl) {
    line = answersDtr(message.value[0]) ? "dtr" : answersRts(message.value[0]) ? "rts" : "";
  }
  for (Answer& answer : answers_) {
    const bool answers = line != nullptr ? std::string_view(answer.name) == line : answer.command == command;
    if (answers) answer.answered = true;
  }
  if (std::all_of(answers_.begin(), answers_.end(), [](const Answer& a) { return a.answered; }))
    settleAnswers();
}

void NetworkLine::connectionLost() {
  if (phase_ == Phase::Lost) return;
  const bool receiving = phase_ == Phase::Receiving;
  phase_ = Phase::Lost;
  settleAnswers();
  std::vector<std::uint8_t>().swap(outbox_);
  if (watch_) loop_.unwatch(*watch_);
  watch_.reset();
  // The bytes held are delivered first; then 57, even with no byte arriving.
  if (receiving) {
    ring_.recordError(err::DeviceIoError);
    noteData();
  }
}

}  // namespace sorvel
