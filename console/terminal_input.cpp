#include "console/terminal_input.h"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "console/terminal.h"
#include "events/errors.h"
#include "platform/fd.h"

namespace sorvel {

namespace {

// O_NONBLOCK on a description of our own: setting it on stdin would change the
// description the shell shares, and recv's MSG_DONTWAIT is for sockets only.
// A readiness re-check (FIONREAD, poll) before a blocking read still leaves
// the race open, so only a read that cannot block is sound.
UniqueFd openForReading(int inputFd) {
  errno = 0;
  UniqueFd fd = openOwnDescription(inputFd, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    throw std::system_error(errno != 0 ? errno : ENOTTY, std::generic_category(),
                            "cannot open the terminal for input");
  }
  return fd;
}

}  // namespace

TerminalInput::TerminalInput(EventLoop& loop, int inputFd, TerminalFlavour flavour,
                             std::function<void(const Key&)> keySink)
    : loop_(loop),
      fd_(openForReading(inputFd)),
      decoder_(flavour),
      keySink_(std::move(keySink)),
      watch_(loop.watch(fd_.get(), POLLIN, [this](short revents) { onReadable(revents); })) {}

TerminalInput::~TerminalInput() {
  loop_.unwatch(watch_);
  if (escapeTimer_ != 0) loop_.cancel(escapeTimer_);
}

void TerminalInput::onReadable(short revents) {
  std::array<char, 4096> bytes;
  ssize_t n = 0;
  if ((revents & POLLIN) != 0) n = readRetrying(fd_.get(), bytes.data(), bytes.size());
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // another reader took them
  if (n <= 0) {
    // The terminal is gone (window closed, ssh dropped): end as on SIGHUP.
    loop_.unwatch(watch_);
    endProgram(false);
  }
  if (escapeTimer_ != 0) {
    loop_.cancel(escapeTimer_);
    escapeTimer_ = 0;
  }
  decoder_.feed(std::string_view(bytes.data(), static_cast<size_t>(n)), decoded_);
  deliver();
  if (decoder_.awaitingTimeout()) {
    escapeTimer_ = loop_.schedule(Clock::now() + KeyDecoder::kEscapeTimeout, [this] { onEscapeTimeout(); });
  }
}

void TerminalInput::onEscapeTimeout() {
  escapeTimer_ = 0;
  decoder_.timeout(decoded_);
  deliver();
}

void TerminalInput::deliver() {
  // The sink may end the program; keys after it are of no use then.
  std::vector<Key> keys;
  keys.swap(decoded_);
  for (const Key& key : keys) keySink_(key);
}

}  // namespace sorvel
