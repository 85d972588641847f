#pragma once
// The one owner of the user's terminal: puts it in raw input mode for the
// key decoder, writes through a non-blocking descriptor of its own, and puts
// the settings as found back on every way out, a crash signal included.

#include <termios.h>

#include "platform/fd.h"

namespace sorvel {

// A description of its own on the terminal behind `fd`, opened again by its
// name with `flags` (O_NONBLOCK among them), so that flags set on it never
// reach the description the shell shares with the program.  Empty when `fd`
// is no terminal that can be opened so (a name from ttyname can be stale in
// a container; /proc/self/fd is tried too).
UniqueFd openOwnDescription(int fd, int flags);

class Terminal {
 public:
  // Saves the input settings as found and applies raw input (no echo, no line
  // editing, no signal keys, no flow control, no CR/NL translation, one byte
  // at a time); output processing stays on so stray diagnostics stay
  // readable.  Throws std::system_error when the terminal refuses: the
  // program cannot run without one.
  Terminal(int inputFd, int outputFd);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // The settings as found, now (before the process stops, and at the end).
  void restore() noexcept;
  // Raw input again, after SIGCONT or a restore().  False when the terminal
  // refused the settings.
  bool reapply() noexcept;

  // stdin, for the settings; the keys are read through a non-blocking
  // description of its own (TerminalInput).
  int inputFd() const { return inputFd_; }
  // A separate non-blocking open of the same terminal: O_NONBLOCK set here
  // never reaches the file description the shell shares with us.
  int outputFd() const { return output_.get(); }

  // Drops what the user typed ahead and the program has not read.
  void dropTypedAhead() const noexcept;

  static bool bothAreTerminals(int inputFd, int outputFd);
  // For a crash-signal handler: puts the saved settings back with one
  // async-signal-safe tcsetattr.  Does nothing when no Terminal holds raw mode.
  static void restoreAfterCrash() noexcept;

 private:
  int inputFd_;
  bool rawInForce_ = false;
  termios found_{};
  termios raw_{};
  UniqueFd output_;
};

}  // namespace sorvel
