#pragma once
// Waiting for a followed capture to grow: one inotify watch on its
// directory reports the file, its timing file and a new file taking the
// name, so the idle program sleeps in the event loop and spends no CPU.

#include <functional>
#include <string>

namespace sorvel::show {

// Calls catchUp once at the start and then shortly after each change of
// `path`, of `path`.timing or of what holds those names, until catchUp
// returns false or SIGINT, SIGTERM or SIGHUP arrives.  std::system_error
// when the directory cannot be watched.
void followChanges(const std::string& path, const std::function<bool()>& catchUp);

}  // namespace sorvel::show
