#pragma once
// Waiting for a followed capture to grow: one inotify watch on its
// directory reports the file, its timing file, a new file taking the name
// and the folder's own removal, so the idle program sleeps in the event
// loop and spends no CPU; without inotify it polls.

#include <signal.h>

#include <functional>
#include <string>

#include "platform/fd.h"

namespace sorvel::show {

// SIGINT, SIGTERM and SIGHUP, blocked and read from a descriptor while the
// program follows a file, so that they end it with its last line complete;
// made before the first output, so that none can come between.  The mask
// is put back as found, after what arrived is read.
class EndingSignals {
 public:
  EndingSignals();  // std::system_error when the mask or descriptor fails
  ~EndingSignals();
  EndingSignals(const EndingSignals&) = delete;
  EndingSignals& operator=(const EndingSignals&) = delete;

  int fd() const { return fd_.get(); }
  // Reads what arrived; true when anything had.
  bool readPending();

 private:
  sigset_t set_{};
  sigset_t previous_{};
  UniqueFd fd_;
};

// What following calls: catchUp shows what came (false: nothing more is
// wanted); cursorPending and saveCursor keep a cursor file no more than a
// second behind the output.
struct FollowCalls {
  std::function<bool()> catchUp;
  std::function<bool()> cursorPending;
  std::function<void()> saveCursor;
  std::function<void(const std::string&)> say;  // a line for stderr
};

enum class FollowEnd { Done, FolderGone };

// Calls catchUp once at the start and then shortly after each change of
// `path`, of `path`.timing or of what holds those names, until catchUp
// returns false, one of the `signals` arrives, or the folder is removed or
// renamed (said, FolderGone).  Without inotify (the user's instances or
// watches used up) it looks four times a second instead, and says so.
FollowEnd followChanges(EndingSignals& signals, const std::string& path, const FollowCalls& calls);

}  // namespace sorvel::show
