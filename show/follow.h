#pragma once
// Waiting for a followed capture to grow: one inotify watch on its
// directory reports the file, its timing file and a new file taking the
// name, so the idle program sleeps in the event loop and spends no CPU.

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

// Calls catchUp once at the start and then shortly after each change of
// `path`, of `path`.timing or of what holds those names, until catchUp
// returns false or one of the `signals` arrives.  std::system_error when
// the directory cannot be watched.
void followChanges(EndingSignals& signals, const std::string& path, const std::function<bool()>& catchUp);

}  // namespace sorvel::show
