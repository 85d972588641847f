#include "channels/file_watch.h"

#include <algorithm>
#include <cerrno>

namespace sorvel {

namespace {

// A deletion of a file that is held open shows as a change of its link count
// (IN_ATTRIB): the inode itself lives on until the close.
constexpr std::uint32_t kChanges = IN_MOVE_SELF | IN_DELETE_SELF | IN_ATTRIB;

}  // namespace

FileChange changeOf(int fd, const std::string& path) {
  const std::optional<FileFacts> open = factsOf(fd);
  if (!open) return FileChange::None;
  if (open->links == 0) return FileChange::Deleted;
  const std::optional<FileFacts> named = factsAt(path);
  if (!named || named->identity != open->identity) return FileChange::Renamed;
  return FileChange::None;
}

FileWatch::FileWatch(InotifyHub& inotify, const std::string& path, std::function<void()> onChange)
    : onChange_(std::move(onChange)),
      inotify_(inotify, [this](std::span<const InotifyEvent> events) { onEvents(events); }) {
  if (!inotify_.available()) {
    error_ = inotify_.error();
    return;
  }
  fileWatch_ = inotify_.add(path, kChanges);
  if (fileWatch_.wd() < 0) error_ = errno;
}

// The run's instance carries the wait for a device's events too, and what
// an earlier file's watch left queued (its removal): only this file's count.
// An overflow of the queue (watch -1) may have dropped this file's rename,
// say when a device's directory is busy: the caller checks the file then.
void FileWatch::onEvents(std::span<const InotifyEvent> events) {
  const bool any = std::any_of(events.begin(), events.end(), [this](const InotifyEvent& event) {
    return (fileWatch_.wd() >= 0 && event.watch == fileWatch_.wd()) || (event.mask & IN_Q_OVERFLOW) != 0;
  });
  if (any) onChange_();
}

}  // namespace sorvel
