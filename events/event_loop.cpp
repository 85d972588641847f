#include "events/event_loop.h"

#include <cerrno>
#include <ctime>

namespace sorvel {

EventLoop::WatchId EventLoop::watch(int fd, short events, FdCallback callback) {
  WatchId id = nextWatch_++;
  watches_.emplace(id, Watch{fd, events, std::move(callback)});
  return id;
}

void EventLoop::setEvents(WatchId id, short events) {
  auto it = watches_.find(id);
  if (it != watches_.end()) it->second.events = events;
}

void EventLoop::unwatch(WatchId id) { watches_.erase(id); }

EventLoop::TimerId EventLoop::schedule(TimePoint when, TimerCallback callback) {
  TimerId id = nextTimer_++;
  timers_.emplace(id, std::make_pair(when, std::move(callback)));
  deadlines_.emplace(when, id);
  return id;
}

void EventLoop::cancel(TimerId id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  auto range = deadlines_.equal_range(it->second.first);
  for (auto d = range.first; d != range.second; ++d) {
    if (d->second == id) {
      deadlines_.erase(d);
      break;
    }
  }
  timers_.erase(it);
}

namespace {

// ppoll's timeout for sleeping until `deadline`; nullptr sleeps without limit.
const timespec* timeoutUntil(TimePoint deadline, timespec& storage) {
  if (deadline == TimePoint::max()) return nullptr;
  auto now = Clock::now();
  auto left = deadline <= now ? Duration::zero() : deadline - now;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  storage.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  storage.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  return &storage;
}

}  // namespace

void EventLoop::runOnce(TimePoint until) {
  // A nested call (a callback that waits) must not reuse the outer vectors.
  std::vector<pollfd> nestedSet;
  std::vector<WatchId> nestedIds;
  auto& set = depth_ == 0 ? pollSet_ : nestedSet;
  auto& ids = depth_ == 0 ? pollIds_ : nestedIds;
  struct Depth {
    int& d;
    explicit Depth(int& x) : d(x) { ++d; }
    ~Depth() { --d; }
  } depthGuard(depth_);

  set.clear();
  ids.clear();
  for (const auto& [id, w] : watches_) {
    if (w.events == 0) continue;
    set.push_back(pollfd{w.fd, w.events, 0});
    ids.push_back(id);
  }

  TimePoint deadline = until;
  if (!deadlines_.empty() && deadlines_.begin()->first < deadline) deadline = deadlines_.begin()->first;

  timespec storage{};
  const timespec* timeout = timeoutUntil(deadline, storage);
  if (timeout == nullptr || timeout->tv_sec != 0 || timeout->tv_nsec != 0) ++sleeps_;
  int ready = ::ppoll(set.data(), set.size(), timeout, nullptr);
  if (ready < 0 && errno != EINTR) ready = 0;

  for (size_t i = 0; ready > 0 && i < set.size(); ++i) {
    if (set[i].revents == 0) continue;
    auto it = watches_.find(ids[i]);
    if (it == watches_.end() || it->second.events == 0) continue;
    FdCallback callback = it->second.callback;  // the watch may go away inside
    callback(set[i].revents);
  }

  auto now = Clock::now();
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    TimerId id = deadlines_.begin()->second;
    deadlines_.erase(deadlines_.begin());
    auto it = timers_.find(id);
    if (it == timers_.end()) continue;
    TimerCallback callback = std::move(it->second.second);
    timers_.erase(it);
    callback();
  }
}

}  // namespace sorvel
