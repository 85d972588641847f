#include "channels/file_watch.h"

#include <poll.h>
#include <sys/inotify.h>

#include <array>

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

FileWatch::FileWatch(EventLoop& loop, const std::string& path, std::function<void()> onChange)
    : loop_(loop), inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), onChange_(std::move(onChange)) {
  if (!inotify_) return;
  if (::inotify_add_watch(inotify_.get(), path.c_str(), kChanges) < 0) {
    inotify_.reset();
    return;
  }
  watch_ = loop_.watch(inotify_.get(), POLLIN, [this](short) { drain(); });
}

FileWatch::~FileWatch() {
  if (watch_) loop_.unwatch(*watch_);
}

void FileWatch::drain() {
  alignas(inotify_event) std::array<char, 4096> events;
  bool any = false;
  while (readRetrying(inotify_.get(), events.data(), events.size()) > 0) any = true;
  if (any) onChange_();
}

}  // namespace sorvel
