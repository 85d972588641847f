#pragma once
// The program's single wait point.  Every event source is a file descriptor
// (terminal, serial line, signal fd) or a deadline (ticks, bell tones, screen
// frames); the program thread runs their callbacks here whenever it waits, so
// nothing needs a lock and the idle program sleeps in ppoll.

#include <poll.h>

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "platform/clock.h"

namespace sorvel {

class EventLoop {
 public:
  using FdCallback = std::function<void(short revents)>;
  using TimerCallback = std::function<void()>;
  using WatchId = std::uint32_t;
  using TimerId = std::uint64_t;

  EventLoop() = default;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Polls fd for `events` (POLLIN, POLLOUT...) and calls back with revents.
  WatchId watch(int fd, short events, FdCallback callback);
  // Changes what a watch waits for; 0 leaves the fd out of the poll set.
  void setEvents(WatchId id, short events);
  void unwatch(WatchId id);

  // One-shot timer on the monotonic clock.
  TimerId schedule(TimePoint when, TimerCallback callback);
  void cancel(TimerId id);
  bool scheduled(TimerId id) const { return timers_.contains(id); }

  // Waits until an fd is ready, a timer is due or `until` has passed, then
  // runs every ready callback once.  A callback may throw (ProgramEnd); the
  // loop stays consistent and the rest run at the next call.
  void runOnce(TimePoint until);
  // Runs whatever is ready now without waiting.
  void pollNow() { runOnce(TimePoint::min()); }
  // Waits without a limit of its own (timers still bound the sleep).
  void waitForActivity() { runOnce(TimePoint::max()); }

  // Counts ppoll calls that slept, for benchmarks of wake-ups.
  std::uint64_t sleeps() const { return sleeps_; }

 private:
  struct Watch {
    int fd;
    short events;
    FdCallback callback;
  };
  std::map<WatchId, Watch> watches_;
  std::multimap<TimePoint, TimerId> deadlines_;
  std::map<TimerId, std::pair<TimePoint, TimerCallback>> timers_;
  WatchId nextWatch_ = 1;
  TimerId nextTimer_ = 1;
  std::uint64_t sleeps_ = 0;
  int depth_ = 0;
  std::vector<pollfd> pollSet_;
  std::vector<WatchId> pollIds_;
};

}  // namespace sorvel
