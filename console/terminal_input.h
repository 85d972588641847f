#pragma once
// Reads the terminal's bytes on the event loop and hands each decoded key to
// the keyboard hook.  A lone ESC becomes the Esc key only after the decoder's
// timeout; a terminal that hangs up ends the program at once.

#include <functional>
#include <vector>

#include "console/key_decoder.h"
#include "console/keys.h"
#include "events/event_loop.h"

namespace sorvel {

class TerminalInput {
 public:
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
  int fd_;
  KeyDecoder decoder_;
  std::function<void(const Key&)> keySink_;
  EventLoop::WatchId watch_;
  EventLoop::TimerId escapeTimer_ = 0;
  std::vector<Key> decoded_;
};

}  // namespace sorvel
