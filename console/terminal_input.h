#pragma once
// Reads the terminal's bytes on the event loop and hands each decoded key to
// the keyboard hook.  A lone ESC becomes the Esc key only after the decoder's
// timeout; a terminal that hangs up ends the program at once.  The reads never
// block: another process may take the bytes between the wake-up and the read.

#include <functional>
#include <vector>

#include "console/key_decoder.h"
#include "console/keys.h"
#include "events/event_loop.h"
#include "platform/fd.h"

namespace sorvel {

class TerminalInput {
 public:
  // Reads `inputFd`'s terminal through a non-blocking description of its
  // own (the shell's O_NONBLOCK stays as it was); std::system_error when none
  // can be opened.
  TerminalInput(EventLoop& loop, int inputFd, TerminalFlavour flavour,
                std::function<void(const Key&)> keySink);
  ~TerminalInput();
  TerminalInput(const TerminalInput&) = delete;
  TerminalInput& operator=(const TerminalInput&) = delete;

 private:
  void onReadable(short revents);
  void onEscapeTimeout();
  void deliver();

  EventLoop& loop_;
  UniqueFd fd_;
  KeyDecoder decoder_;
  std::function<void(const Key&)> keySink_;
  EventLoop::WatchId watch_;
  EventLoop::TimerId escapeTimer_ = 0;
  std::vector<Key> decoded_;
};

}  // namespace sorvel
