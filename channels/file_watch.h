#pragma once
// Notices at once when the open capture file is renamed or deleted under the
// program (inotify on the file itself: its move, its deletion, a change of its
// link count), so that capture goes on at its name in a new file instead of
// into a file nobody will find.

#include <functional>
#include <optional>
#include <string>

#include "channels/file_system.h"
#include "events/event_loop.h"
#include "platform/inotify.h"

namespace sorvel {

enum class FileChange { None, Deleted, Renamed };

// What became of the open file `fd` that was opened as `path`: deleted when
// no name links it any more, renamed when `path` no longer names it.
FileChange changeOf(int fd, const std::string& path);

class FileWatch {
 public:
  // `onChange` runs in the event loop when the kernel reports something that
  // may be a change; the caller asks changeOf when it acts.  Without inotify
  // (no instance or watch to be had) nothing is reported: watching() is
  // false, error() says why, and the caller checks the file itself.
  FileWatch(EventLoop& loop, const std::string& path, std::function<void()> onChange);
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  bool watching() const { return watch_.has_value(); }
  int error() const { return error_; }

 private:
  void drain();

  EventLoop& loop_;
  // The run's one instance for file watches: closing an instance makes the
  // kernel wait out a grace period (several milliseconds, more under load),
  // which every restart would pay before the line is opened again.
  const Inotify& inotify_;
  InotifyWatch fileWatch_;
  std::optional<EventLoop::WatchId> watch_;
  std::function<void()> onChange_;
  int error_ = 0;
};

}  // namespace sorvel
