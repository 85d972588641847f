#include "channels/file_watch.h"

#include <poll.h>

#include <optional>

namespace sorvel {

namespace {

// A deletion of a file that is held open shows as a change of its link count
// (IN_ATTRIB): the inode itself lives on until the close.
constexpr std::uint32_t kChanges = IN_MOVE_SELF | IN_DELETE_SELF | IN_ATTRIB;

// Made again when it could not be had, so that a moment without a descriptor
// left costs only the watches made in that moment.
const Inotify& fileWatchInotify() {
  static std::optional<Inotify> instance;
  if (!instance || !instance->valid()) instance.emplace();
  return *instance;
}

}  // namespace

FileChange changeOf(int fd, const std::string& path) {
  const std::optional<FileFacts> open = factsOf(fd);
  if (!open) return FileChange::None;
  if (open->links == 0) return FileChange::Deleted;
  const std::optional<FileFacts> named = factsAt(path);
  if (!named || named->identity != open->identity) return FileChange::Renamed;
  return FileChange::None;
}

FileWatch::FileWatch(EventLoop& loop, const std::string& path, std::function<void()> onChange)
    : loop_(loop), inotify_(fileWatchInotify()), onChange_(std::move(onChange)) {
  if (!inotify_.valid()) {
    error_ = inotify_.error();
    return;
  }
  // What an earlier file's watch left queued (its removal) is not this file's.
  inotify_.drain([](const InotifyEvent&) {});
  fileWatch_ = inotify_.add(path, kChanges);
  if (fileWatch_.wd() < 0) {
    error_ = errno;
    return;
  }
  watch_ = loop_.watch(inotify_.fd(), POLLIN, [this](short) { drain(); });
}

FileWatch::~FileWatch() {
  if (watch_) loop_.unwatch(*watch_);
}

void FileWatch::drain() {
  bool any = false;
  inotify_.drain([&](const InotifyEvent& event) { any = any || event.watch == fileWatch_.wd(); });
  if (any) onChange_();
}

}  // namespace sorvel
