#include "events/event_loop.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <ctime>
#include <system_error>
#include <utility>

#include "events/wait_points.h"

namespace sorvel {

namespace {

constexpr std::size_t kTimersKept = 8;

}  // namespace

EventLoop::EventLoop() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
  if (!epoll_) throw std::system_error(errno, std::generic_category(), "epoll_create1");
  timers_.reserve(kTimersKept);
}

EventLoop::WatchId EventLoop::watch(int fd, short events, FdCallback callback) {
  WatchId id = nextWatch_++;
  watches_.push_back(Watch{id, fd, events, std::move(callback)});
  updateInterest(fd);
  return id;
}

EventLoop::Watch* EventLoop::findWatch(WatchId id) {
  auto it = std::find_if(watches_.begin(), watches_.end(), [id](const Watch& w) { return w.id == id; });
  return it == watches_.end() ? nullptr : &*it;
}

void EventLoop::setEvents(WatchId id, short events) {
  Watch* w = findWatch(id);
  if (w == nullptr || w->events == events) return;
  w->events = events;
  updateInterest(w->fd);
}

void EventLoop::unwatch(WatchId id) {
  Watch* w = findWatch(id);
  if (w == nullptr) return;
  int fd = w->fd;
  watches_.erase(watches_.begin() + (w - watches_.data()));
  updateInterest(fd);
}

void EventLoop::updateInterest(int fd) {
  std::uint32_t wanted = 0;
  for (const Watch& w : watches_) {
    if (w.fd == fd) wanted |= static_cast<std::uint16_t>(w.events);
  }
  auto known = interest_.find(fd);
  std::uint32_t registered = known == interest_.end() ? 0 : known->second;
  if (wanted == registered) return;

  epoll_event event{};
  event.events = wanted;  // POLLIN/POLLOUT have the values of EPOLLIN/EPOLLOUT
  event.data.fd = fd;
  if (wanted == 0) {
    // Failure means the fd is already closed, which removed it as well.
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    interest_.erase(known);
    return;
  }
  // An fd number closed without its watches and then reused is not in the
  // kernel's set any more (ENOENT); one added twice is (EEXIST).
  int op = registered == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
  if (::epoll_ctl(epoll_.get(), op, fd, &event) != 0) {
    if (errno != ENOENT && errno != EEXIST) throw EventLoopFailure(errno, "epoll_ctl");
    op = errno == ENOENT ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    if (::epoll_ctl(epoll_.get(), op, fd, &event) != 0) throw EventLoopFailure(errno, "epoll_ctl");
  }
  interest_[fd] = wanted;
}

EventLoop::HookId EventLoop::addBeforeSleep(std::function<void()> hook) {
  const HookId id = nextHook_++;
  beforeSleep_.emplace_back(id, std::move(hook));
  return id;
}

void EventLoop::removeBeforeSleep(HookId id) {
  std::erase_if(beforeSleep_, [id](const auto& hook) { return hook.first == id; });
}

EventLoop::TimerId EventLoop::schedule(TimePoint when, TimerCallback callback) {
  TimerId id = nextTimer_++;
  auto later = std::upper_bound(timers_.begin(), timers_.end(), when,
                                [](TimePoint t, const Timer& timer) { return t < timer.when; });
  timers_.insert(later, Timer{when, id, std::move(callback)});
  return id;
}

void EventLoop::cancel(TimerId id) {
  auto it = std::find_if(timers_.begin(), timers_.end(), [id](const Timer& timer) { return timer.id == id; });
  if (it != timers_.end()) timers_.erase(it);
}

bool EventLoop::scheduled(TimerId id) const {
  return std::any_of(timers_.begin(), timers_.end(), [id](const Timer& timer) { return timer.id == id; });
}

int EventLoop::waitForEvents(TimePoint deadline, epoll_event* events, int capacity) {
  timespec timeout{};
  const timespec* limit = nullptr;
  if (deadline != TimePoint::max()) {
    auto now = Clock::now();
    auto left = deadline <= now ? Duration::zero() : deadline - now;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timeout = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    limit = &timeout;
    if (ns > 0) ++sleeps_;
  } else {
    ++sleeps_;
  }
  int ready = -1;
  if (!pwait2Missing_) {
    ready = ::epoll_pwait2(epoll_.get(), events, capacity, limit, nullptr);
    if (ready < 0 && errno == ENOSYS) pwait2Missing_ = true;
  }
  if (pwait2Missing_) ready = waitWithoutNanoseconds(limit, events, capacity);
  if (ready >= 0) return ready;
  // A signal the program does not block (a debugger's, a profiler's) only wakes it.
  if (errno == EINTR) return 0;
  throw EventLoopFailure(errno, pwait2Missing_ ? "epoll_pwait" : "epoll_pwait2");
}

// Kernels before 5.11 wait in milliseconds: rounded up, so that a deadline is
// never woken for too early and then waited for again in a spin.
int EventLoop::waitWithoutNanoseconds(const timespec* timeout, epoll_event* events, int capacity) {
  int ms = -1;
  if (timeout != nullptr) {
    constexpr long long kLongest = INT_MAX;
    long long rounded =
        static_cast<long long>(timeout->tv_sec) * 1000 + (timeout->tv_nsec + 999'999) / 1'000'000;
    ms = static_cast<int>(rounded < kLongest ? rounded : kLongest);
  }
  return ::epoll_pwait(epoll_.get(), events, capacity, ms, nullptr);
}

void EventLoop::dispatch(const epoll_event& event) {
  // The watches of this fd, taken first: a callback may add or drop watches.
  // An fd has one or two; the rare one with more spills onto the heap rather
  // than leaving a watch unserved.
  constexpr std::size_t kInlineWatches = 4;
  std::array<WatchId, kInlineWatches> inlineIds{};
  std::vector<WatchId> spilled;
  std::size_t count = 0;
  for (const Watch& w : watches_) {
    if (w.fd != event.data.fd || w.events == 0) continue;
    if (count == kInlineWatches) spilled.assign(inlineIds.begin(), inlineIds.end());
    if (count < kInlineWatches) {
      inlineIds[count] = w.id;
    } else {
      spilled.push_back(w.id);
    }
    ++count;
  }
  const WatchId* ids = spilled.empty() ? inlineIds.data() : spilled.data();
  for (std::size_t i = 0; i < count; ++i) {
    const Watch* w = findWatch(ids[i]);
    if (w == nullptr || w->events == 0) continue;
    auto revents =
        static_cast<short>(event.events & (static_cast<std::uint16_t>(w->events) | EPOLLERR | EPOLLHUP));
    if (revents == 0) continue;
    FdCallback callback = w->callback;  // the watch may go away inside
    callback(revents);
  }
}

void EventLoop::runDueTimers() {
  if (timers_.empty()) return;
  auto now = Clock::now();
  while (!timers_.empty() && timers_.front().when <= now) {
    TimerCallback callback = std::move(timers_.front().callback);
    timers_.erase(timers_.begin());
    callback();
  }
}

void EventLoop::runOnce(TimePoint until) {
  if (until != TimePoint::min()) {
    // By index, each hook copied before it runs: a hook may add or remove
    // hooks, which moves the others.
    for (std::size_t i = 0; i < beforeSleep_.size(); ++i) {  // NOLINT(modernize-loop-convert)
      const std::function<void()> hook = beforeSleep_[i].second;
      hook();
    }
  }

  TimePoint deadline = until;
  if (!timers_.empty() && timers_.front().when < deadline) deadline = timers_.front().when;

  // On the stack, so that a callback that waits (a nested call) has its own.
  constexpr int kEventsPerWait = 16;
  std::array<epoll_event, kEventsPerWait> events;
  int ready = waitForEvents(deadline, events.data(), kEventsPerWait);
  for (int i = 0; i < ready; ++i) dispatch(events[static_cast<std::size_t>(i)]);
  runDueTimers();
}

void EventLoop::runNested(WaitPoint at, TimePoint until) {
  // The outer wait point is back however this run leaves.
  struct Restore {
    std::optional<WaitPoint>& now;
    std::optional<WaitPoint> outer;
    ~Restore() { now = outer; }
  } restore{nestedIn_, std::exchange(nestedIn_, at)};
  if (nestedObserver_) nestedObserver_(at);
  runOnce(until);
}

}  // namespace sorvel
