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
#include "platform/fd.h"

namespace sorvel {

enum class FileChange { None, Deleted, Renamed };

// What became of the open file `fd` that was opened as `path`: deleted when
// no name links it any more, renamed when `path` no longer names it.
FileChange changeOf(int fd, const std::string& path);

class FileWatch {
 public:
  // `onChange` runs in the event loop when the kernel reports something that
  // may be a change; the caller asks changeOf when it acts.  Without inotify
  // (no instance to be had) nothing is reported: the check at every pass's
  // open still runs.
  FileWatch(EventLoop& loop, const std::string& path, std::function<void()> onChange);
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

 private:
  void drain();

  EventLoop& loop_;
  UniqueFd inotify_;
  std::optional<EventLoop::WatchId> watch_;
  std::function<void()> onChange_;
};

}  // namespace sorvel
