#pragma once
// The run's one inotify instance, shared by every watch of the program (the
// open capture file's, a device's return): one descriptor on the event loop,
// whose events each listener is shown and picks its own from by watch.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "events/event_loop.h"
#include "platform/inotify.h"

namespace sorvel {

// Built once for the run (capture/main.cpp) and handed to each watch; it must
// outlive them and be destroyed before the loop.  The instance is made at the
// first listener, and again when it could not be had, so that a moment
// without a descriptor left costs only the watches made in that moment;
// closing an instance makes the kernel wait out a grace period (several
// milliseconds, more under load), which every restart would otherwise pay
// before the line is opened again.
class InotifyHub {
 public:
  explicit InotifyHub(EventLoop& loop) : loop_(loop) {}
  ~InotifyHub();
  InotifyHub(const InotifyHub&) = delete;
  InotifyHub& operator=(const InotifyHub&) = delete;

  // The instance's descriptor, -1 before the first listener or when none
  // could be had; for a look at what the kernel holds.
  int fd() const { return inotify_ ? inotify_->fd() : -1; }

  class Listener;

 private:
  friend class Listener;
  // Every event queued now goes to every listener, each batch at once; the
  // queue's overflow (watch -1) too, since any listener's event may be lost.
  using Handler = std::function<void(std::span<const InotifyEvent>)>;
  const Inotify& instance();
  std::uint64_t listen(Handler handler);
  void stopListening(std::uint64_t id) noexcept;
  void onReadable();

  EventLoop& loop_;
  std::optional<Inotify> inotify_;
  std::optional<EventLoop::WatchId> loopWatch_;  // while anyone listens
  struct Entry {
    std::uint64_t id;
    Handler handler;
  };
  std::vector<Entry> listeners_;
  std::uint64_t nextId_ = 1;
};

// One user of the hub: the instance to add its watches to, and its handler,
// told of every batch of events.  Watches live as the caller's InotifyWatch
// objects; one inode watched twice in the instance is one watch, so no two
// listeners may watch the same file (the file watch takes plain files, the
// return watch directories).
class InotifyHub::Listener {
 public:
  Listener(InotifyHub& hub, Handler handler);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // False when no instance could be had; error() is then its errno.
  bool available() const { return error_ == 0; }
  int error() const { return error_; }
  // A watch of `path` for `mask`; an invalid one with errno set when the
  // kernel refuses it (see Inotify::add) or no instance could be had.
  InotifyWatch add(const std::string& path, std::uint32_t mask) const;

 private:
  InotifyHub& hub_;
  int error_ = 0;
  std::uint64_t id_ = 0;  // 0 when no instance could be had
};

}  // namespace sorvel
