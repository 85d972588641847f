#pragma once
// Waits for a serial device to come back without polling: inotify on the
// directory of its path (or on the nearest directory that exists, stepping
// down as the missing ones appear) and on the directory of a symbolic link's
// target, so that a by-id name or a renumbered node is seen the moment udev
// or the kernel makes it.  Plugs into the program's event loop.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "events/event_loop.h"
#include "events/inotify_hub.h"
#include "platform/inotify.h"

namespace sorvel {

// An entry a wait looks for: `name` in the existing `directory`.  A device
// entry is the path itself or a link's target; the others are directories
// still missing on the way to it.
struct WatchPoint {
  std::string directory;
  std::string name;
  bool deviceEntry;
  bool operator==(const WatchPoint&) const = default;
};

// Where a change can show the device at `path`: its directory (or the
// nearest existing ancestor, for the next missing directory), and the same
// for each symbolic link's target on the way, a few links deep.
std::vector<WatchPoint> watchPointsFor(const std::string& path);

// What ends the wait.
enum class ReturnSign {
  // The path resolves: checked at once, and again after every change.
  PathExists,
  // The device entry is made, moved in or has its attributes changed (and
  // the path then resolves): a node that is there but refused the open, or
  // a name whose old device may linger for a moment after a hang-up.
  EntryChanges,
};

// One wait: its watches live as long as it does.  The inotify instance is
// the run's (InotifyHub), kept for the run: closing one costs the kernel a
// grace period of several milliseconds, which would delay the new pass after
// a return.
class DeviceWatch {
 public:
  DeviceWatch(InotifyHub& inotify, std::string path, ReturnSign sign);
  DeviceWatch(const DeviceWatch&) = delete;
  DeviceWatch& operator=(const DeviceWatch&) = delete;

  // False when inotify could not be had; error() is then its errno.
  bool available() const { return error_ == 0; }
  int error() const { return error_; }
  // The device looks usable again: the wait may end.
  bool returned() const { return returned_; }
  // Directories watched now, for tests of the stepping down.
  std::size_t directoriesWatched() const { return watches_.size(); }
  // Times the path's plan was made, for tests that unrelated changes cost nothing.
  std::uint64_t plansMade() const { return plansMade_; }

 private:
  void onEvents(std::span<const InotifyEvent> events);
  bool isOwnWatch(int wd) const;
  // Places the watches the path needs now and drops the others; true when a
  // directory is watched that was not before.
  bool follow();
  bool isDeviceEntry(int wd, std::string_view name) const;
  // The name is an entry on the way to the device, in the directory of `wd`.
  bool namesAPoint(int wd, std::string_view name) const;
  bool pathResolves() const;

  std::string path_;
  ReturnSign sign_;
  int error_ = 0;
  std::map<std::string, InotifyWatch> watches_;  // directory -> its watch
  std::vector<WatchPoint> points_;
  bool returned_ = false;
  std::uint64_t plansMade_ = 0;
  // Last, so that it goes first: no event reaches a half-destroyed watch.
  InotifyHub::Listener inotify_;
};

}  // namespace sorvel
