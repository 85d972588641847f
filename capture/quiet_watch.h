#pragma once
// --quiet-after: a line that is up and sends nothing for the period is
// reported once as quiet, and as active again at its next byte.  One timer
// on the event loop, moved on by every byte, so it costs no wake-up while
// data flows more often than the period, and one wake-up when it goes quiet.

#include <functional>
#include <optional>
#include <string_view>

#include "events/event_loop.h"
#include "platform/clock.h"

namespace sorvel {

// "30s", "10m", "2h" or a bare number of seconds: a period from a second to
// a week; nullopt for anything else.
std::optional<Duration> parseQuietPeriod(std::string_view text);

class QuietWatch {
 public:
  // report(true) when the line has gone quiet, report(false) when it is
  // active again.
  QuietWatch(EventLoop& loop, Duration period, std::function<void(bool quiet)> report);
  ~QuietWatch() { stop(); }
  QuietWatch(const QuietWatch&) = delete;
  QuietWatch& operator=(const QuietWatch&) = delete;

  // The line is up: the period starts now.
  void start();
  // The line is down (a failure, the end): nothing is reported until start.
  void stop();
  // Bytes came from the line.
  void onBytes();
  bool quiet() const { return quiet_; }

 private:
  void schedule(TimePoint from);

  EventLoop& loop_;
  Duration period_;
  std::function<void(bool)> report_;
  std::optional<EventLoop::TimerId> timer_{};
  bool up_ = false;
  bool quiet_ = false;
};

}  // namespace sorvel
