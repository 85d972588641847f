#include "capture/capture_files.h"

#include <cerrno>
#include <cstring>

#include "capture/device_return.h"
#include "channels/error_map.h"
#include "channels/file_system.h"
#include "events/error_locations.h"

namespace sorvel {

namespace {

constexpr std::int16_t kRecordLength = 128;

std::vector<ArchiveName> archivesOf(const std::string& name) {
  const std::string base = lastPartOf(name);
  std::vector<ArchiveName> archives;
  for (const std::string& entry : namesBeside(name)) {
    if (auto archive = parseArchiveName(base, entry)) archives.push_back(*archive);
  }
  return archives;
}

}  // namespace

CaptureFiles::CaptureFiles(Parts parts, CaptureFileOptions options, ChannelNumber channel)
    : parts_(parts), options_(options), channel_(channel) {}

CaptureFiles::~CaptureFiles() { cancelCheck(); }

ChannelEntry* CaptureFiles::captureEntry() {
  ChannelEntry* entry = parts_.channels.lookup(channel_);
  return entry != nullptr && entry->deviceCode == DeviceCode::DiskFile ? entry : nullptr;
}

void CaptureFiles::opened(const std::string& name) {
  name_ = name;
  watchAndTime();
  if (!active_) return;
  if (options_.rotation && options_.rotation->kind == RotationRule::Kind::Size &&
      captureEntry()->disk.fileLength >= options_.rotation->size) {
    rotate();
  }
}

// The watch comes after the open, so the file it watches is compared with the
// one held: a rename in between is acted on now.
void CaptureFiles::watchAndTime() {
  ChannelEntry* entry = captureEntry();
  const std::optional<FileFacts> facts =
      entry != nullptr ? factsOf(entry->disk.osHandle.get()) : std::nullopt;
  active_ = facts && facts->regular;
  if (!active_) return;
  changeReported_ = false;
  watch_ = std::make_unique<FileWatch>(parts_.loop, name_, [this] { changeReported_ = true; });
  if (!watch_->watching()) checkWithoutWatch();
  if (options_.timing) openTimingFile();
  rule_.startFile();
  if (options_.rotation && options_.rotation->kind != RotationRule::Kind::Size) {
    // A file that already holds bytes began before its last change.
    const WallClock::time_point since = facts->size > 0 ? facts->modified : WallClock::now();
    boundary_ = nextBoundary(options_.rotation->kind, since);
  }
  if (changeOf(entry->disk.osHandle.get(), name_) != FileChange::None) changeReported_ = true;
}

std::optional<std::pair<std::string, int>> CaptureFiles::timingFileHeld() const {
  if (!timingFile_.isOpen()) return std::nullopt;
  return std::make_pair(timingPath(), timingFile_.fd());
}

void CaptureFiles::openTimingFile() {
  if (const int err = timingFile_.open(timingPath()); err != 0) timingLost(err);
}

// Said once for as long as the timing file cannot be written: a record that
// is written again ends the outage, and the next one is said again.
void CaptureFiles::timingLost(int err) noexcept {
  if (timingLostReported_) return;
  timingLostReported_ = true;
  reportTimingLost(err);
}

void CaptureFiles::beforeByte(const std::optional<ReadTime>& readStart) {
  byteReadStart_ = readStart;
  if (readStart) currentReadUtc_ = readStart->utc;
  if (!active_) return;
  followMovedFile();
  ChannelEntry* entry = captureEntry();
  if (boundary_ && entry != nullptr && currentReadUtc_ >= *boundary_) {
    if (entry->disk.fileLength > 0) rotate();
    boundary_ = nextBoundary(options_.rotation->kind, currentReadUtc_);
  }
  entry = captureEntry();
  offsetOfByte_ = entry != nullptr ? entry->disk.fileLength : 0;
}

void CaptureFiles::afterByte() {
  if (!active_) return;
  ChannelEntry* entry = captureEntry();
  if (entry == nullptr) return;
  if (options_.timing) writeTimingRecord(offsetOfByte_, byteReadStart_);
  if (options_.rotation && options_.rotation->kind == RotationRule::Kind::Size &&
      entry->disk.fileLength >= options_.rotation->size) {
    rotate();
  }
}

void CaptureFiles::writeTimingRecord(std::uint64_t offset, const std::optional<ReadTime>& readStart) {
  if (!rule_.recordFor(readStart ? std::optional<TimePoint>(readStart->monotonic) : std::nullopt)) return;
  const int err = timingFile_.append(timingRecord(offset, currentReadUtc_));
  if (err == 0) {
    timingLostReported_ = false;
    return;
  }
  timingLost(err);
}

// A failure of the rotation or the reopen is the capture file's, so the
// journal names the file and the system's error as for a failed write.
void CaptureFiles::raiseCaptureFileError(ErrorCode code, ErrorLocation location, int osErrno) const {
  throw RaisedError{code, location, osErrno, static_cast<std::uint8_t>(channel_)};
}

// Committed and closed first, so the archive holds every byte on the disk
// before it has its name; a failing commit or rename is the capture file's
// failure, and the bytes stay under NAME for the next pass to rotate.
void CaptureFiles::rotate() {
  const std::uint64_t bytes = captureEntry()->disk.fileLength;
  const ErrorCode commit = parts_.channels.closeChannel(channel_);
  closed();
  if (commit != err::None) raiseCaptureFileError(commit, loc::RotateCommit);
  std::vector<ArchiveName> existing = archivesOf(name_);
  if (lastArchive_) existing.push_back(*lastArchive_);
  const ArchiveName archive = nextArchiveName(existing, archiveStamp(WallClock::now()));
  const std::string archivePath = besidePath(name_, archiveFileName(lastPartOf(name_), archive));
  if (const int err = renamePath(name_, archivePath); err != 0) {
    raiseCaptureFileError(errorForErrno(err, FileOperation::Rename), loc::RotateRename, err);
  }
  lastArchive_ = archive;
  if (options_.timing) {
    const int err = renamePath(timingPath(), timingPathOf(archivePath));
    if (err != 0 && err != ENOENT)
      raiseCaptureFileError(errorForErrno(err, FileOperation::Rename), loc::RotateTimingRename, err);
  }
  if (parts_.journal != nullptr) parts_.journal->write(rotateEvent(archivePath, bytes));
  removeArchivesBeyondKeep();
  openAnew();
}

void CaptureFiles::removeArchivesBeyondKeep() {
  if (!options_.keep) return;
  for (const ArchiveName& old : archivesBeyond(archivesOf(name_), *options_.keep)) {
    const std::string path = besidePath(name_, archiveFileName(lastPartOf(name_), old));
    removePath(path);
    removePath(timingPathOf(path));
  }
}

void CaptureFiles::openAnew() {
  parts_.channels.openChannel("A", channel_, name_, kRecordLength);
  watchAndTime();
}

void CaptureFiles::checkWithoutWatch() {
  if (!watchUnavailableTold_ && parts_.journal != nullptr) {
    parts_.journal->write(watchUnavailableEvent("file", name_, watch_->error()));
    watchUnavailableTold_ = true;
  }
  changeReported_ = true;
  scheduleCheck();
}

void CaptureFiles::scheduleCheck() {
  cancelCheck();
  constexpr Duration kCheckInterval = std::chrono::seconds(1);
  checkTimer_ = parts_.loop.schedule(Clock::now() + kCheckInterval, [this] {
    checkTimer_.reset();
    if (!active_) return;
    changeReported_ = true;
    scheduleCheck();
  });
}

void CaptureFiles::cancelCheck() noexcept {
  if (checkTimer_) parts_.loop.cancel(*checkTimer_);
  checkTimer_.reset();
}

void CaptureFiles::followMovedFile() {
  if (!active_ || !changeReported_) return;
  changeReported_ = false;
  ChannelEntry* entry = captureEntry();
  if (entry == nullptr) return;
  const FileChange change = changeOf(entry->disk.osHandle.get(), name_);
  if (change != FileChange::None) reopenAfter(change);
}

// The bytes written before the change was seen stay in the old file, which
// is committed like at every close; the next byte is the new file's first.
void CaptureFiles::reopenAfter(FileChange change) {
  if (options_.timing) moveTimingFileAlong(change, captureEntry()->disk.osHandle.get());
  const ErrorCode commit = parts_.channels.closeChannel(channel_);
  closed();
  if (parts_.journal != nullptr) {
    parts_.journal->write(reopenEvent(change == FileChange::Deleted ? "deleted" : "renamed", name_));
  }
  if (commit != err::None) raiseCaptureFileError(commit, loc::ReopenCommit);
  openAnew();
}

// The timing file belongs with the bytes it describes: one left at NAME.timing
// goes where the renamed capture file went, or goes with a deleted one, so
// that the new file's timing starts afresh at offset 0.
void CaptureFiles::moveTimingFileAlong(FileChange change, int captureFd) {
  const std::optional<FileFacts> ours = factsOf(timingFile_.fd());
  const std::optional<FileFacts> named = factsAt(timingPath());
  if (!ours || !named || ours->identity != named->identity) return;
  if (change == FileChange::Deleted) {
    removePath(timingPath());
    return;
  }
  if (const std::optional<std::string> movedTo = currentPathOf(captureFd)) {
    renamePath(timingPath(), timingPathOf(*movedTo));
  }
}

void CaptureFiles::closed() noexcept {
  cancelCheck();
  watch_.reset();
  active_ = false;
  if (!timingFile_.isOpen()) return;
  if (const int err = timingFile_.commitAndClose(); err != 0) timingLost(err);
}

void CaptureFiles::reportTimingLost(int err) noexcept try {
  if (parts_.journal != nullptr) parts_.journal->write(timingLostEvent(timingPath(), err));
} catch (...) {
  // No memory for the line: the timing file is no reason to stop.
}

std::uint64_t CaptureFiles::roomBeforeRotation() {
  ChannelEntry* entry = captureEntry();
  if (!active_ || entry == nullptr || !options_.rotation ||
      options_.rotation->kind != RotationRule::Kind::Size) {
    return UINT64_MAX;
  }
  const std::uint64_t length = entry->disk.fileLength;
  return length >= options_.rotation->size ? 0 : options_.rotation->size - length;
}

void CaptureFiles::rotateAtEnd() noexcept {
  try {
    if (active_ && captureEntry() != nullptr) rotate();
  } catch (...) {
    // The bytes stay under NAME; the next start rotates them before its first.
  }
}

}  // namespace sorvel
