#pragma once
// The program's single wait point.  Every event source is a file descriptor
// (terminal, serial line, signal fd) or a deadline (ticks, bell tones, screen
// frames); the program thread runs their callbacks here whenever it waits, so
// nothing needs a lock and the idle program sleeps in epoll_wait.  epoll keeps
// the interest set in the kernel, so a wake-up costs the same however many
// sources there are: it is taken once per chunk of received bytes.  Where the
// program runs it from inside its work, the wait is named for what it waits
// for (events/wait_points.h).

#include <poll.h>
#include <sys/epoll.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/fd.h"

namespace sorvel {

enum class WaitPoint : std::uint8_t;  // events/wait_points.h names them

// A call of the loop's own (epoll_ctl, the wait) failed for another reason
// than an interruption: the interest set or the wait can no longer be
// trusted, so the program ends with this message instead of going on deaf.
class EventLoopFailure : public std::system_error {
 public:
  EventLoopFailure(int errnoValue, const char* call)
      : std::system_error(errnoValue, std::generic_category(), call) {}
};

class EventLoop {
 public:
  using FdCallback = std::function<void(short revents)>;
  using TimerCallback = std::function<void()>;
  using WatchId = std::uint32_t;
  using TimerId = std::uint64_t;

  EventLoop();  // std::system_error when no epoll instance can be had
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Polls fd for `events` (POLLIN, POLLOUT...) and calls back with revents.
  // Several watches may share an fd.  Unwatch before closing the fd.
  // EventLoopFailure when the kernel refuses the fd.
  WatchId watch(int fd, short events, FdCallback callback);
  // Changes what a watch waits for; 0 leaves the fd out of the poll set.
  void setEvents(WatchId id, short events);
  void unwatch(WatchId id);

  // One-shot timer on the monotonic clock.
  TimerId schedule(TimePoint when, TimerCallback callback);
  void cancel(TimerId id);
  bool scheduled(TimerId id) const;

  // Waits until an fd is ready, a timer is due or `until` has passed, then
  // runs every ready callback once.  A signal that interrupts the wait is a
  // wake-up; any other failure of the wait throws EventLoopFailure.  A
  // callback may throw (ProgramEnd); the loop stays consistent and the rest
  // run at the next call.
  void runOnce(TimePoint until);
  // Runs whatever is ready now without waiting.
  void pollNow() { runOnce(TimePoint::min()); }
  // Waits without a limit of its own (timers still bound the sleep).
  void waitForActivity() { runOnce(TimePoint::max()); }

  // runOnce from inside the program's work, at the named wait point (use the
  // functions of events/wait_points.h): the innermost one running is known
  // until it returns or a callback's throw unwinds through it.
  void runNested(WaitPoint at, TimePoint until);
  std::optional<WaitPoint> nestedIn() const { return nestedIn_; }
  // Told at the start of every nested run, before it waits, with its wait
  // point: a test acts there (a signal sent then is taken inside that run).
  void onNestedRun(std::function<void(WaitPoint)> observer) { nestedObserver_ = std::move(observer); }

  // What the loop holds, for tests that check that a wait left none behind.
  std::size_t watchCount() const { return watches_.size(); }
  std::size_t timerCount() const { return timers_.size(); }

  // Runs before every wait that may sleep (not for pollNow), so that work
  // coalesced until the program goes idle (the screen's frame, a line whose
  // read-ahead the program left unread) is done then, without a wake-up of
  // its own.  Several may be set; each is removed by its id.
  using HookId = std::uint32_t;
  HookId addBeforeSleep(std::function<void()> hook);
  void removeBeforeSleep(HookId id);

  // Counts waits that could sleep, for benchmarks of wake-ups.
  std::uint64_t sleeps() const { return sleeps_; }

 private:
  struct Watch {
    WatchId id;
    int fd;
    short events;
    FdCallback callback;
  };
  struct Timer {
    TimePoint when;
    TimerId id;
    TimerCallback callback;
  };
  // The events the kernel is asked to report for `fd`: those of its watches
  // together.  An fd that no watch wants now is left out of the set, so that
  // a hang-up on a line whose reading is paused cannot wake the loop.
  void updateInterest(int fd);
  Watch* findWatch(WatchId id);
  int waitForEvents(TimePoint deadline, epoll_event* events, int capacity);
  int waitWithoutNanoseconds(const timespec* timeout, epoll_event* events, int capacity);
  void dispatch(const epoll_event& event);
  void runDueTimers();

  UniqueFd epoll_;
  // A few watches (terminal in and out, signals, the lines): a flat array is
  // scanned on every wake-up without chasing tree nodes.
  std::vector<Watch> watches_;
  std::map<int, std::uint32_t> interest_;  // fd -> events registered with the kernel
  // Earliest first, equal deadlines in schedule order.  A handful at most
  // (a frame, a key's escape wait, a bell tone, a tick), so a flat array with
  // room kept for them: the screen's frame timer, set and cancelled many
  // times a second while bytes stream in, costs no allocation.
  std::vector<Timer> timers_;
  WatchId nextWatch_ = 1;
  TimerId nextTimer_ = 1;
  std::vector<std::pair<HookId, std::function<void()>>> beforeSleep_;
  HookId nextHook_ = 1;
  std::uint64_t sleeps_ = 0;
  std::optional<WaitPoint> nestedIn_;
  std::function<void(WaitPoint)> nestedObserver_;
  bool pwait2Missing_ = false;  // a kernel before 5.11
};

}  // namespace sorvel
