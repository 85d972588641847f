#include "show/follow.h"

#include <signal.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include "events/event_loop.h"
#include "formats/archive_name.h"
#include "platform/fd.h"
#include "show/command_line.h"

namespace sorvel::show {

namespace {

// The capture and its timing record are two writes: waiting this long after
// the first change lets both land before the bytes are given their time,
// and gathers a burst of changes into one catch-up.
constexpr auto kSettleTime = std::chrono::milliseconds(20);

// Without inotify: a look this often, a few times a second.
constexpr auto kPollInterval = std::chrono::milliseconds(250);
// A cursor is written no more than this long after the line it names.
constexpr auto kCursorDelay = std::chrono::seconds(1);

constexpr std::uint32_t kWatchedChanges = IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                          IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

struct Changes {
  bool relevant = false;
  bool folderGone = false;
};

// What the events read from the inotify descriptor say of the followed names.
Changes readChanges(int fd, const std::string& base, const std::string& timing) {
  alignas(inotify_event) char buffer[16 * 1024];
  Changes changes;
  for (;;) {
    const ssize_t count = readRetrying(fd, buffer, sizeof buffer);
    if (count <= 0) return changes;
    for (ssize_t at = 0; at < count;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      const std::string_view name = event->len > 0 ? std::string_view(event->name) : std::string_view();
      // A lost queue may have held ours.
      if ((event->mask & IN_Q_OVERFLOW) != 0 || name == base || name == timing) changes.relevant = true;
      if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) changes.folderGone = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

struct FolderIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FolderIdentity&) const = default;
};

std::optional<FolderIdentity> folderIdentity(const std::string& directory) {
  struct stat status {};
  if (::stat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
  return FolderIdentity{status.st_dev, status.st_ino};
}

// The run's inotify watch on the folder, or none (the reason in `why`).
UniqueFd watchFolder(const std::string& directory, std::string& why) {
  UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify) {
    why = std::string("inotify_init1: ") + std::strerror(errno);
    return inotify;
  }
  if (::inotify_add_watch(inotify.get(), directory.c_str(), kWatchedChanges) < 0) {
    // The folder itself missing is no reason to poll: it is an error.
    if (errno != ENOSPC && errno != ENOMEM)
      throw std::system_error(errno, std::generic_category(), "inotify_add_watch " + directory);
    why = std::string("inotify_add_watch: ") + std::strerror(errno);
    inotify.reset();
  }
  return inotify;
}

}  // namespace

EndingSignals::EndingSignals() {
  sigemptyset(&set_);
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set_, signo);
  if (::sigprocmask(SIG_BLOCK, &set_, &previous_) != 0) {
    throw std::system_error(errno, std::generic_category(), "sigprocmask");
  }
  fd_.reset(::signalfd(-1, &set_, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!fd_) {
    const int error = errno;
    ::sigprocmask(SIG_SETMASK, &previous_, nullptr);
    throw std::system_error(error, std::generic_category(), "signalfd");
  }
}

EndingSignals::~EndingSignals() {
  // What arrived and was not read would end the program as the mask opens.
  readPending();
  fd_.reset();
  ::sigprocmask(SIG_SETMASK, &previous_, nullptr);
}

bool EndingSignals::readPending() {
  signalfd_siginfo info{};
  bool any = false;
  while (readRetrying(fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) any = true;
  return any;
}

FollowEnd followChanges(EndingSignals& signals, const std::string& path, const FollowCalls& calls) {
  const std::filesystem::path followed(path);
  const std::string directory = followed.has_parent_path() ? followed.parent_path().string() : ".";
  const std::string base = followed.filename().string();
  const std::string timing = timingNameOf(base);
  const auto folder = folderIdentity(directory);
  if (!folder) throw std::system_error(errno == 0 ? ENOTDIR : errno, std::generic_category(), directory);

  std::string why;
  UniqueFd inotify = watchFolder(directory, why);
  if (!inotify) calls.say("no inotify (" + why + "): looking for changes four times a second");

  EventLoop loop;
  bool running = true;
  FollowEnd end = FollowEnd::Done;
  EventLoop::TimerId settle = 0;
  EventLoop::TimerId cursor = 0;
  auto folderGone = [&] {
    calls.say(quotedSafely(directory) + ": the folder was removed or renamed: nothing more can come to it");
    end = FollowEnd::FolderGone;
    running = false;
  };
  auto runCatchUp = [&] {
    if (!calls.catchUp()) running = false;
    // Not every file system reports a folder's own removal (IN_DELETE_SELF
    // comes only when its last reference goes): the name is looked at too.
    if (running && folderIdentity(directory) != folder) folderGone();
    if (running && calls.cursorPending() && !loop.scheduled(cursor)) {
      cursor = loop.schedule(Clock::now() + kCursorDelay, [&] { calls.saveCursor(); });
    }
  };
  std::function<void()> poll = [&] {
    runCatchUp();
    if (running) loop.schedule(Clock::now() + kPollInterval, poll);
  };
  if (inotify) {
    loop.watch(inotify.get(), POLLIN, [&](short) {
      const Changes changes = readChanges(inotify.get(), base, timing);
      if (changes.folderGone) {
        runCatchUp();  // what the file held before
        if (running) folderGone();
      } else if (changes.relevant && !loop.scheduled(settle)) {
        settle = loop.schedule(Clock::now() + kSettleTime, runCatchUp);
      }
    });
  }
  loop.watch(signals.fd(), POLLIN, [&](short) {
    if (signals.readPending()) running = false;
  });

  // What came between the first showing and the watch.
  if (inotify) {
    runCatchUp();
  } else {
    poll();
  }
  while (running) loop.waitForActivity();
  return end;
}

}  // namespace sorvel::show
