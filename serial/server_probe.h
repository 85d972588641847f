#pragma once
// The return sign of a console server: while its line is down, connects on a
// short, growing schedule (50 ms up to four tries a second, each bounded) so
// that the pause ends as soon as the server accepts again, and keeps the
// connection made for the next open (a server port takes one connection).

#include <cstddef>
#include <optional>

#include "events/event_loop.h"
#include "platform/fd.h"
#include "serial/name_lookup.h"

namespace sorvel {

class ServerProbe {
 public:
  // The first try is due after the schedule's first delay.
  ServerProbe(EventLoop& loop, const SocketAddress& address);
  ~ServerProbe();
  ServerProbe(const ServerProbe&) = delete;
  ServerProbe& operator=(const ServerProbe&) = delete;

  // The server accepted: the connection waits in takeConnection().
  bool returned() const { return connected_.valid(); }
  UniqueFd takeConnection() { return std::move(connected_); }
  // Connects tried so far, for tests and benchmarks of the schedule.
  std::size_t tries() const { return tries_; }

 private:
  void onTimer();
  void startTry();
  void onWritable();
  void endTry();

  EventLoop& loop_;
  SocketAddress address_;
  UniqueFd trying_;
  UniqueFd connected_;
  std::optional<EventLoop::WatchId> watch_;
  std::optional<EventLoop::TimerId> timer_;
  std::size_t tries_ = 0;
};

}  // namespace sorvel
