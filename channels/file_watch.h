#pragma once
// Notices at once when the open capture file is renamed or deleted under the
// program (inotify on the file itself: its move, its deletion, a change of its
// link count), so that capture goes on at its name in a new file instead of
// into a file nobody will find.

#include <functional>
#include <span>
#include <string>

#include "channels/file_system.h"
#include "events/inotify_hub.h"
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
  // false, error() says why, and the caller checks the file itself.  The
  // instance is the run's (InotifyHub), shared with the wait for a device.
  FileWatch(InotifyHub& inotify, const std::string& path, std::function<void()> onChange);
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  bool watching() const { return fileWatch_.wd() >= 0; }
  int error() const { return error_; }

 private:
  void onEvents(std::span<const InotifyEvent> events);

  std::function<void()> onChange_;
  int error_ = 0;
  InotifyWatch fileWatch_;
  // Last, so that it goes first: no event reaches a half-destroyed watch.
  InotifyHub::Listener inotify_;
};

}  // namespace sorvel
