#include "console/terminal_input.h"

#include <array>
#include <cerrno>

#include "events/errors.h"
#include "platform/fd.h"

namespace sorvel {

TerminalInput::TerminalInput(EventLoop& loop, int inputFd, TerminalFlavour flavour,
                             std::function<void(const Key&)> keySink)
    : loop_(loop),
      fd_(inputFd),
      decoder_(flavour),
      keySink_(std::move(keySink)),
      watch_(loop.watch(inputFd, POLLIN, [this](short revents) { onReadable(revents); })) {}

TerminalInput::~TerminalInput() {
  loop_.unwatch(watch_);
  if (escapeTimer_ != 0) loop_.cancel(escapeTimer_);
}

void TerminalInput::onReadable(short revents) {
  std::array<char, 4096> bytes;
  ssize_t n = 0;
  if ((revents & POLLIN) != 0) n = readRetrying(fd_, bytes.data(), bytes.size());
  if (n < 0 && errno == EAGAIN) return;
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
