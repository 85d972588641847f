#include "serial/server_probe.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace sorvel {

namespace {

using std::chrono::milliseconds;

// The delay before each try.  A server that went away mostly comes back
// within a second or two (a restart): for the first two seconds it is tried
// every 20 ms, so that capture resumes within about that of its listening,
// then ever more rarely, down to four tries a second, the last delay
// repeating.  A refused try costs a socket and a reset; a try still
// connecting when the next is due is given up: each is bounded by its delay.
constexpr milliseconds kQuickDelay{20};
constexpr std::size_t kQuickTries = 100;
constexpr milliseconds kLaterDelays[] = {milliseconds(100), milliseconds(150), milliseconds(200),
                                         milliseconds(250)};

milliseconds delayBefore(std::size_t tryNumber) {
  if (tryNumber < kQuickTries) return kQuickDelay;
  return kLaterDelays[std::min(tryNumber - kQuickTries, std::size(kLaterDelays) - 1)];
}

}  // namespace

ServerProbe::ServerProbe(EventLoop& loop, const SocketAddress& address) : loop_(loop), address_(address) {
  timer_ = loop_.schedule(Clock::now() + delayBefore(0), [this] { onTimer(); });
}

ServerProbe::~ServerProbe() {
  endTry();
  if (timer_) loop_.cancel(*timer_);
}

void ServerProbe::onTimer() {
  timer_.reset();
  endTry();
  startTry();
  if (!returned()) timer_ = loop_.schedule(Clock::now() + delayBefore(tries_), [this] { onTimer(); });
}

void ServerProbe::startTry() {
  ++tries_;
  UniqueFd fd(::socket(address_.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return;
  if (::connect(fd.get(), address_.get(), address_.length) == 0) {
    connected_ = std::move(fd);
    return;
  }
  // Refused at once (the loopback, a host that answers): nothing to wait for.
  if (errno != EINPROGRESS) return;
  trying_ = std::move(fd);
  watch_ = loop_.watch(trying_.get(), POLLOUT, [this](short) { onWritable(); });
}

void ServerProbe::onWritable() {
  int error = 0;
  socklen_t size = sizeof error;
  const bool accepted = ::getsockopt(trying_.get(), SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  UniqueFd fd = std::move(trying_);
  endTry();
  if (!accepted) return;
  connected_ = std::move(fd);
  if (timer_) loop_.cancel(*timer_);
  timer_.reset();
}

void ServerProbe::endTry() {
  if (watch_) loop_.unwatch(*watch_);
  watch_.reset();
  trying_.reset();
}

}  // namespace sorvel
