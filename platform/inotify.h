#pragma once
// inotify for the few directories a device's return can show up in: one
// owner of the inotify descriptor and one of each watch, so that no watch or
// descriptor outlives the wait it was made for.

#include <sys/inotify.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/fd.h"

namespace sorvel {

// One change the kernel reported: the watch it came through, what happened
// and the name in the watched directory (empty for the directory itself).
struct InotifyEvent {
  int watch;
  std::uint32_t mask;
  std::string_view name;
};

class InotifyWatch {
 public:
  InotifyWatch() = default;
  InotifyWatch(int inotifyFd, int wd) : inotifyFd_(inotifyFd), wd_(wd) {}
  InotifyWatch(InotifyWatch&& other) noexcept
      : inotifyFd_(std::exchange(other.inotifyFd_, -1)), wd_(std::exchange(other.wd_, -1)) {}
  InotifyWatch& operator=(InotifyWatch&& other) noexcept {
    if (this != &other) {
      release();
      inotifyFd_ = std::exchange(other.inotifyFd_, -1);
      wd_ = std::exchange(other.wd_, -1);
    }
    return *this;
  }
  InotifyWatch(const InotifyWatch&) = delete;
  InotifyWatch& operator=(const InotifyWatch&) = delete;
  ~InotifyWatch() { release(); }

  int wd() const { return wd_; }

 private:
  // A watch the kernel dropped already (its directory was removed) gives
  // EINVAL here, which is harmless.
  void release() noexcept {
    if (wd_ >= 0) ::inotify_rm_watch(inotifyFd_, wd_);
    wd_ = -1;
  }

  int inotifyFd_ = -1;
  int wd_ = -1;
};

class Inotify {
 public:
  // A non-blocking instance; invalid with error() set when none can be had
  // (EMFILE, ENFILE, the per-user limit).
  Inotify() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), error_(fd_ ? 0 : errno) {}

  bool valid() const { return fd_.valid(); }
  int error() const { return error_; }
  int fd() const { return fd_.get(); }

  // A watch of `path` for `mask`; an invalid one with errno set when the
  // kernel refuses it (ENOSPC: no watch left, ENOENT, a file system without
  // inotify).
  InotifyWatch add(const std::string& path, std::uint32_t mask) const {
    const int wd = ::inotify_add_watch(fd_.get(), path.c_str(), mask);
    return wd < 0 ? InotifyWatch() : InotifyWatch(fd_.get(), wd);
  }

  // Every event queued now, each given to `each`; returns at once when none is.
  template <typename Each>
  void drain(Each&& each) const {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t got = readRetrying(fd_.get(), buffer, sizeof buffer);
      if (got <= 0) return;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        const std::string_view name = event->len > 0 ? std::string_view(event->name) : std::string_view();
        each(InotifyEvent{event->wd, event->mask, name});
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  UniqueFd fd_;
  int error_;
};

}  // namespace sorvel
