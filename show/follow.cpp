#include "show/follow.h"

#include <signal.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "events/event_loop.h"
#include "platform/fd.h"

namespace sorvel::show {

namespace {

// The capture and its timing record are two writes: waiting this long after
// the first change lets both land before the bytes are given their time,
// and gathers a burst of changes into one catch-up.
constexpr auto kSettleTime = std::chrono::milliseconds(20);

constexpr std::uint32_t kWatchedChanges =
    IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CLOSE_WRITE | IN_ATTRIB;

// Whether the events read from the inotify descriptor concern `names`.
bool readChanges(int fd, const std::string& base, const std::string& timing) {
  alignas(inotify_event) char buffer[16 * 1024];
  bool relevant = false;
  for (;;) {
    const ssize_t count = readRetrying(fd, buffer, sizeof buffer);
    if (count <= 0) return relevant;
    for (ssize_t at = 0; at < count;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      const std::string_view name = event->len > 0 ? std::string_view(event->name) : std::string_view();
      // A lost queue may have held ours.
      if ((event->mask & IN_Q_OVERFLOW) != 0 || name == base || name == timing) relevant = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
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

void followChanges(EndingSignals& signals, const std::string& path, const std::function<bool()>& catchUp) {
  const std::filesystem::path followed(path);
  const std::string directory = followed.has_parent_path() ? followed.parent_path().string() : ".";
  const std::string base = followed.filename().string();
  const std::string timing = base + ".timing";

  UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify) throw std::system_error(errno, std::generic_category(), "inotify_init1");
  if (::inotify_add_watch(inotify.get(), directory.c_str(), kWatchedChanges) < 0) {
    throw std::system_error(errno, std::generic_category(), "inotify_add_watch " + directory);
  }

  EventLoop loop;
  bool running = true;
  EventLoop::TimerId settle = 0;
  auto runCatchUp = [&] {
    if (!catchUp()) running = false;
  };
  loop.watch(inotify.get(), POLLIN, [&](short) {
    if (readChanges(inotify.get(), base, timing) && !loop.scheduled(settle)) {
      settle = loop.schedule(Clock::now() + kSettleTime, runCatchUp);
    }
  });
  loop.watch(signals.fd(), POLLIN, [&](short) {
    if (signals.readPending()) running = false;
  });

  // What came between the first showing and the watch.
  runCatchUp();
  while (running) loop.waitForActivity();
}

}  // namespace sorvel::show
