#pragma once
// A serial port on a console server over TCP: connected and programmed inside
// the event loop with bounded waits, its bytes and reported line errors put in
// the port's ring as a local line's; a lost connection is a hang-up.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events/event_loop.h"
#include "platform/fd.h"
#include "serial/name_lookup.h"
#include "serial/read_starts.h"
#include "serial/receive_ring.h"
#include "serial/server_probe.h"
#include "serial/settings.h"
#include "serial/telnet_codec.h"

namespace sorvel {

// How long each stage of the open may take.
struct NetworkLineBounds {
  Duration lookup = std::chrono::seconds(5);
  Duration connect = std::chrono::seconds(5);
  // For the server's agreement to com port control, for its answer to the
  // speed, and for the answers to the other settings (the journal's window:
  // capture does not wait for those).
  Duration answers = std::chrono::seconds(1);
};

// Telnet replies waiting for a server that does not read: past this the
// connection is lost, so that a flood of requests cannot take the memory.
inline constexpr std::size_t kReplyQueueBound = std::size_t{64} * 1024;

class NetworkLine {
 public:
  // noteSerialData is called after every stored byte and recorded error.
  // `resolve` looks a host name up (getaddrinfo when empty); tests give a slow one.
  NetworkLine(EventLoop& loop, ReceiveRing& ring, std::function<bool()> noteSerialData,
              NetworkLineBounds bounds = {}, NameResolver resolve = {});
  // Its owner may be gone already: the settled answers are told to no one.
  ~NetworkLine() {
    onAnswersSettled_ = nullptr;
    close();
  }
  NetworkLine(const NetworkLine&) = delete;
  NetworkLine& operator=(const NetworkLine&) = delete;

  // The open in two halves, as a local line is opened and then programmed;
  // each leaves nothing open when it raises.
  // Connects to the server `device` (rfc2217://HOST:PORT) names: raises 68
  // (malformed name, no address, no connection).
  void connect(std::string_view device);
  // Programs the server's port and starts receiving: every byte the server
  // sends after its answer to the speed is the line's.  Raises 68 (the
  // server closed), 64 (it refuses com port control or keeps another speed),
  // 24 (the required modem lines did not come).
  void program(const SerialSettings& settings);
  // Run at every turn of the open's waits (the lookup, the connect, the
  // answers): the program's step boundary, so that F1 ends it there.  It may
  // throw (the program's end); the open then leaves nothing open.
  void setWaitHook(std::function<void()> hook) { waitHook_ = std::move(hook); }
  void close() noexcept;
  bool isOpen() const { return socket_.valid(); }

  bool atEnd();
  std::uint8_t readByte();
  std::optional<std::uint8_t> takeHeldByte() noexcept;
  // When the read that brought the byte readByte last gave began, if that
  // byte was the first of its read (for the timing file).
  std::optional<ReadTime> readStartOfLastByte() const { return lastByteReadStart_; }

  // The address the open connected to ("127.0.0.1:2217").
  const std::string& address() const { return address_; }
  // The settings the server did not answer, comma separated ("dtr,rts");
  // empty when it answered all.
  std::string unanswered() const;
  // Whether unanswered() is final: every setting answered, the answers'
  // window over, or the line closed or lost.
  bool answersSettled() const { return answersSettled_; }
  // Calls `settled` once answersSettled() (at once when it is already): at
  // the last answer, at the window's end, or at the line's loss or close.
  void whenAnswersSettled(std::function<void()> settled);
  // The return sign while the line is down: tries the server last connected
  // (or tried) on a short schedule; false when no address is known (the name
  // never resolved).  A connection the probe makes is handed to the next
  // connect to the same device, so that the server's one connection is ours.
  bool watchForReturn();
  bool serverReturned() const { return probe_ && probe_->returned(); }
  void stopWatchingForReturn();
  // Lost by the server's close, a reset or a timeout (a hang-up).
  bool lost() const { return phase_ == Phase::Lost; }

  // Replies queued for the server now, and the room the queue holds (for
  // tests of its bound and of its release at the close).
  std::size_t repliesQueued() const { return outbox_.size(); }
  std::size_t replyQueueCapacity() const { return outbox_.capacity(); }

 private:
  enum class Phase { Closed, Negotiating, Receiving, Lost };
  struct Answer {
    const char* name;
    std::uint8_t command;
    bool answered;
  };

  void connectToServer(std::string_view device);
  bool connectTo(const SocketAddress& address, TimePoint deadline);
  bool takeHandedOver(std::string_view device);
  void setUpSocket();
  void programPort(const SerialSettings& settings);
  void askForLineState();
  // One of the wait points of events/wait_points.h.
  using NestedWait = void (*)(EventLoop&, TimePoint);
  bool waitUntil(NestedWait wait, TimePoint deadline, const std::function<bool()>& done);
  void waitOneTick();

  void send(std::span<const std::uint8_t> bytes);
  void sendPending();
  void onSocket(short revents);
  void receive(short revents);
  void deliver(const TelnetOutput& out);
  void store(std::span<const std::uint8_t> bytes);
  void handle(const ComPortMessage& message);
  void noteAnswer(const ComPortMessage& message);
  void connectionLost();
  void updateEvents();
  void noteAfterOpen();
  void noteData();
  void startAnswerWindow();
  void settleAnswers() noexcept;

  EventLoop& loop_;
  ReceiveRing& ring_;
  std::function<bool()> noteSerialData_;
  NetworkLineBounds bounds_;
  NameResolver resolve_;
  // A lookup that outlived its bound is kept and waited for again by the
  // next open of the same name: one helper thread per line at most.
  std::optional<NameLookup> lookup_;
  std::function<void()> waitHook_;
  // The server the last connect reached or tried, for the return probe.
  std::string serverDevice_;
  std::optional<SocketAddress> serverAddress_;
  std::optional<ServerProbe> probe_;
  UniqueFd handedOver_;  // a probe's connection, for the next connect
  // The open is under way: the program is told of stored bytes after it.
  bool opening_ = false;
  std::optional<EventLoop::TimerId> openNote_;
  UniqueFd socket_;
  std::optional<EventLoop::WatchId> watch_;
  Phase phase_ = Phase::Closed;
  TelnetDecoder decoder_;
  TelnetOutput decoded_;
  std::vector<std::uint8_t> outbox_;
  std::string address_;
  std::uint8_t dataMask_ = 0xFF;
  bool parityCheck_ = false;
  std::uint32_t askedSpeed_ = 0;
  std::optional<std::uint32_t> answeredSpeed_;
  std::vector<Answer> answers_;
  bool answersSettled_ = true;
  std::optional<EventLoop::TimerId> answerWindow_;
  std::function<void()> onAnswersSettled_;
  std::uint8_t modemState_ = 0;
  bool receivePaused_ = false;
  bool socketMayHoldMore_ = true;
  ReadStarts readStarts_;
  std::optional<ReadTime> lastByteReadStart_;
};

}  // namespace sorvel
