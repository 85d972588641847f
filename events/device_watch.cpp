#include "events/device_watch.h"

#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace sorvel {

namespace {

// The entry's own changes, and the watched directory going away (udev
// removes /dev/serial/by-id with the last adapter), which calls for a new plan.
constexpr std::uint32_t kWatchMask =
    IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t kEntryChanges = IN_CREATE | IN_MOVED_TO | IN_ATTRIB;
constexpr std::uint32_t kPlanChanges = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_Q_OVERFLOW;
// Links followed before giving up: a loop of links must not loop here.
constexpr int kLinksFollowed = 8;

namespace fs = std::filesystem;

bool isDirectory(const fs::path& path) {
  std::error_code ignored;
  return fs::is_directory(path, ignored);
}

void addPointsFor(const fs::path& path, int linksLeft, std::vector<WatchPoint>& points) {
  // A working directory removed under the program leaves a relative path
  // nowhere to point: it is then watched as given, and never resolves.
  std::error_code noDirectory;
  const fs::path here = path.is_absolute() ? fs::path() : fs::current_path(noDirectory);
  const fs::path absolute = (here / path).lexically_normal();
  const fs::path directory = absolute.parent_path();
  if (!isDirectory(directory)) {
    // The nearest directory that exists, watched for the next one on the way.
    fs::path existing = directory;
    fs::path missing;
    while (!isDirectory(existing) && existing.has_relative_path()) {
      missing = existing.filename();
      existing = existing.parent_path();
    }
    points.push_back(WatchPoint{existing.string(), missing.string(), false});
    return;
  }
  points.push_back(WatchPoint{directory.string(), absolute.filename().string(), true});
  std::error_code notLink;
  if (linksLeft == 0 || !fs::is_symlink(absolute, notLink)) return;
  std::error_code unreadable;
  const fs::path target = fs::read_symlink(absolute, unreadable);
  if (unreadable) return;
  addPointsFor(target.is_absolute() ? target : directory / target, linksLeft - 1, points);
}

}  // namespace

std::vector<WatchPoint> watchPointsFor(const std::string& path) {
  std::vector<WatchPoint> points;
  addPointsFor(fs::path(path), kLinksFollowed, points);
  return points;
}

DeviceWatch::DeviceWatch(InotifyHub& inotify, std::string path, ReturnSign sign)
    : path_(std::move(path)),
      sign_(sign),
      inotify_(inotify, [this](std::span<const InotifyEvent> events) { onEvents(events); }) {
  if (!inotify_.available()) {
    error_ = inotify_.error();
    return;
  }
  follow();
  if (error_ != 0) return;
  // A name that appeared between the failed open and this watch is not missed.
  if (sign_ == ReturnSign::PathExists && pathResolves()) returned_ = true;
}

bool DeviceWatch::follow() {
  points_ = watchPointsFor(path_);
  ++plansMade_;
  std::map<std::string, InotifyWatch> placed;
  bool added = false;
  for (const WatchPoint& point : points_) {
    if (placed.contains(point.directory)) continue;
    auto known = watches_.find(point.directory);
    if (known != watches_.end()) {
      placed.emplace(point.directory, std::move(known->second));
      continue;
    }
    InotifyWatch watch = inotify_.add(point.directory, kWatchMask);
    if (watch.wd() < 0) {
      // A directory removed since the plan was made is seen by its parent's
      // watch; any other refusal means inotify cannot serve this path.
      if (errno != ENOENT && errno != ENOTDIR && error_ == 0 && watches_.empty() && placed.empty()) {
        error_ = errno;
      }
      continue;
    }
    placed.emplace(point.directory, std::move(watch));
    added = true;
  }
  watches_ = std::move(placed);
  return added;
}

bool DeviceWatch::isDeviceEntry(int wd, std::string_view name) const {
  return std::any_of(points_.begin(), points_.end(), [&](const WatchPoint& point) {
    auto watch = watches_.find(point.directory);
    return point.deviceEntry && point.name == name && watch != watches_.end() && watch->second.wd() == wd;
  });
}

bool DeviceWatch::namesAPoint(int wd, std::string_view name) const {
  return std::any_of(points_.begin(), points_.end(), [&](const WatchPoint& point) {
    auto watch = watches_.find(point.directory);
    return point.name == name && watch != watches_.end() && watch->second.wd() == wd;
  });
}

bool DeviceWatch::pathResolves() const {
  struct stat status {};
  return ::stat(path_.c_str(), &status) == 0;
}

// The run's instance carries other watches' events too (the capture file's),
// and the removals of this wait's own dropped watches: neither is news here.
// An overflow may have dropped this wait's events.
bool DeviceWatch::isOwnWatch(int wd) const {
  return wd < 0 || std::any_of(watches_.begin(), watches_.end(),
                               [wd](const auto& watch) { return watch.second.wd() == wd; });
}

// Every change in a watched directory may move the plan (a directory made on
// the way, a link re-pointed), so it is made again; the wait ends only when
// the device's own entry changed, or a newly watched directory already holds
// the device, and the path then resolves.
void DeviceWatch::onEvents(std::span<const InotifyEvent> events) {
  bool entryChanged = false;
  bool replan = false;
  for (const InotifyEvent& event : events) {
    if (!isOwnWatch(event.watch)) continue;
    if ((event.mask & kPlanChanges) != 0) replan = true;
    if ((event.mask & IN_Q_OVERFLOW) != 0) entryChanged = true;
    // Other names made in a watched directory (all of /dev's nodes, for a
    // device in /dev) change nothing on the way to the device.
    if ((event.mask & kEntryChanges) == 0 || !namesAPoint(event.watch, event.name)) continue;
    replan = true;
    if (isDeviceEntry(event.watch, event.name)) entryChanged = true;
  }
  const bool newDirectory = replan && follow();
  if (returned_ || !(entryChanged || newDirectory)) return;
  returned_ = pathResolves();
}

}  // namespace sorvel
