#include "capture/capture_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "capture/device_return.h"
#include "channels/error_map.h"
#include "channels/file_system.h"
#include "events/error_locations.h"

namespace sorvel {

namespace {

constexpr std::int16_t kRecordLength = 128;

// A boot banner printed twice, or a board that resets at once, must not
// leave a file of a few lines: a line this near a file's start starts none.
constexpr std::uint64_t kNoRotationBefore = std::uint64_t{64} * 1024;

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
    : parts_(parts), options_(std::move(options)), channel_(channel), marker_(options_.marks) {
  for (const MarkDefinition& mark : marker_.marks()) {
    rotatesOn_.push_back(std::find(options_.rotateOn.begin(), options_.rotateOn.end(), mark.name) !=
                         options_.rotateOn.end());
  }
}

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
  if (active_) {
    followMovedFile();
    ChannelEntry* entry = captureEntry();
    if (boundary_ && entry != nullptr && currentReadUtc_ >= *boundary_) {
      if (entry->disk.fileLength > 0) rotate();
      boundary_ = nextBoundary(options_.rotation->kind, currentReadUtc_);
    }
  }
  // Marks are told where a line begins in any capture target.
  ChannelEntry* entry = captureEntry();
  offsetOfByte_ = entry != nullptr ? entry->disk.fileLength : 0;
}

void CaptureFiles::afterWrite(std::string_view bytes) {
  if (active_ && options_.timing && captureEntry() != nullptr)
    writeTimingRecord(offsetOfByte_, byteReadStart_);
  markBytes(bytes, offsetOfByte_);
  if (!active_) return;
  ChannelEntry* entry = captureEntry();
  if (entry != nullptr && options_.rotation && options_.rotation->kind == RotationRule::Kind::Size &&
      entry->disk.fileLength >= options_.rotation->size) {
    rotate();
  }
}

void CaptureFiles::markBytes(std::string_view bytes, std::uint64_t offset) {
  if (marker_.empty()) return;
  matches_.clear();
  marker_.feed(bytes, name_, offset, matches_);
  if (!matches_.empty()) journalMarks(matches_, active_);
}

bool CaptureFiles::rotatesOn(std::size_t mark) const { return mark < rotatesOn_.size() && rotatesOn_[mark]; }

// The new files come first, so that every mark line says where its line is
// once they are made.
void CaptureFiles::journalMarks(std::vector<MarkMatch>& matches, bool mayRotate) {
  for (std::size_t i = 0; mayRotate && i < matches.size(); ++i) {
    if (!rotatesOn(matches[i].mark) || matches[i].place.offset < kNoRotationBefore) continue;
    rotateAtLine(matches[i].place, marker_.marks()[matches[i].mark].name, matches);
  }
  if (parts_.journal == nullptr) return;
  for (const MarkMatch& match : matches) {
    parts_.journal->write(
        markEvent(marker_.marks()[match.mark].name, match.place.file, match.place.offset, match.text));
  }
}

void CaptureFiles::endLine() noexcept try {
  if (marker_.empty()) return;
  matches_.clear();
  marker_.endLine(matches_);
  journalMarks(matches_, false);
} catch (...) {
  // No memory for the journal line: the capture goes on.
}

void CaptureFiles::markWrittenSince(std::uint64_t from) noexcept try {
  ChannelEntry* entry = captureEntry();
  if (marker_.empty() || entry == nullptr || entry->disk.fileLength <= from) return;
  std::string bytes;
  if (readAt(entry->disk.osHandle.get(), from, entry->disk.fileLength - from, bytes) != 0) return;
  matches_.clear();
  marker_.feed(bytes, name_, from, matches_);
  journalMarks(matches_, false);
} catch (...) {
  // As above: the end goes on.
}

std::uint64_t CaptureFiles::captureLength() {
  ChannelEntry* entry = captureEntry();
  return entry != nullptr ? entry->disk.fileLength : 0;
}

std::vector<std::pair<std::string, std::uint64_t>> CaptureFiles::markCounts() const {
  std::vector<std::pair<std::string, std::uint64_t>> counts;
  for (std::size_t i = 0; i < marker_.marks().size(); ++i) {
    counts.emplace_back(marker_.marks()[i].name, marker_.counts()[i]);
  }
  return counts;
}

// The line begins in the capture file: the file becomes an archive as at
// every rotation, the line still in it, and then the line leaves the
// archive as it does when a rotation came in the middle of it.  Older
// archives are never cut (a line ends within 4 KiB, and no line that near a
// file's start rotates).
void CaptureFiles::rotateAtLine(const LinePlace& line, const std::string& mark,
                                std::vector<MarkMatch>& matches) {
  const LinePlace start = line;  // a copy: the match it came from moves below
  std::string archive = start.file;
  if (start.file == name_) {
    archive = archiveCurrentFile();
    for (MarkMatch& match : matches) {
      if (match.place.file == name_) match.place.file = archive;
    }
    marker_.moved(name_, 0, archive, 0);
    removeArchivesBeyondKeep();
    openAnew();
  } else if (start.file != lastArchivePath_) {
    return;
  }
  const std::optional<std::uint64_t> archiveLength = moveLineOutOfArchive(archive, start.offset, mark);
  if (!archiveLength) return;
  const std::uint64_t shift = *archiveLength - start.offset;
  for (MarkMatch& match : matches) {
    if (match.place.file == archive && match.place.offset >= start.offset) {
      match.place = LinePlace{name_, match.place.offset - start.offset};
    } else if (match.place.file == name_) {
      match.place.offset += shift;
    }
  }
  marker_.moved(name_, 0, name_, shift);
  marker_.moved(archive, start.offset, name_, 0);
}

// The archive's bytes from the line's start, and the capture file's after
// them, become the new capture file, which has them on the disk before the
// archive is cut where the line begins: a crash in between leaves the line
// twice, never nowhere.
std::optional<std::uint64_t> CaptureFiles::moveLineOutOfArchive(const std::string& archive,
                                                                std::uint64_t start,
                                                                const std::string& mark) {
  const std::optional<FileFacts> archived = factsAt(archive);
  ChannelEntry* entry = captureEntry();
  if (!archived || !archived->regular || archived->size < start || entry == nullptr) return std::nullopt;
  std::string moved;
  std::string held;
  int err = readPathAt(archive, start, archived->size - start, moved);
  if (err == 0) err = readAt(entry->disk.osHandle.get(), 0, entry->disk.fileLength, held);
  if (err != 0) raiseCaptureFileError(errorForErrno(err, FileOperation::Read), loc::RotateCutRead, err);
  moved += held;
  const ErrorCode commit = parts_.channels.closeChannel(channel_);
  closeFileSide();
  if (commit != err::None) raiseCaptureFileError(commit, loc::RotateCommit);
  if (err = replaceFile(name_, moved); err != 0) {
    raiseCaptureFileError(errorForErrno(err, FileOperation::Write), loc::RotateCutWrite, err);
  }
  if (err = truncatePath(archive, start); err != 0) {
    raiseCaptureFileError(errorForErrno(err, FileOperation::Write), loc::RotateCutTruncate, err);
  }
  if (options_.timing) cutTiming(archive, start, archived->size);
  if (parts_.journal != nullptr) {
    parts_.journal->write(rotateEvent(archive, start).field("reason", "mark").field("mark", mark));
  }
  openAnew();
  return archived->size;
}

// The timing goes with the bytes; a timing file that cannot follow is a lost
// timing, as for any of its writes, never the capture's failure.
void CaptureFiles::cutTiming(const std::string& archive, std::uint64_t start,
                             std::uint64_t archiveLength) noexcept try {
  auto wholeText = [](const std::string& path, std::string& text) {
    const std::optional<FileFacts> facts = factsAt(path);
    if (!facts) return errno == ENOENT ? 0 : errno;
    return readPathAt(path, 0, facts->size, text);
  };
  std::string archived;
  std::string following;
  int err = wholeText(timingPathOf(archive), archived);
  if (err == 0) err = wholeText(timingPath(), following);
  const TimingSplit split = splitTiming(archived, start, archiveLength, following);
  if (err == 0) err = replaceFile(timingPath(), split.moved);
  if (err == 0) err = replaceFile(timingPathOf(archive), split.kept);
  if (err != 0) timingLost(err);
} catch (...) {
  timingLost(ENOMEM);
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
  const std::string archivePath = archiveCurrentFile();
  // A line the rotation cuts began in what is now the archive.
  marker_.moved(name_, 0, archivePath, 0);
  if (parts_.journal != nullptr) parts_.journal->write(rotateEvent(archivePath, bytes));
  removeArchivesBeyondKeep();
  openAnew();
}

std::string CaptureFiles::archiveCurrentFile() {
  const ErrorCode commit = parts_.channels.closeChannel(channel_);
  closeFileSide();
  if (commit != err::None) raiseCaptureFileError(commit, loc::RotateCommit);
  std::vector<ArchiveName> existing = archivesOf(name_);
  if (lastArchive_) existing.push_back(*lastArchive_);
  const ArchiveName archive = nextArchiveName(existing, archiveStamp(WallClock::now()));
  std::string archivePath = besidePath(name_, archiveFileName(lastPartOf(name_), archive));
  if (const int err = renamePath(name_, archivePath); err != 0) {
    raiseCaptureFileError(errorForErrno(err, FileOperation::Rename), loc::RotateRename, err);
  }
  lastArchive_ = archive;
  lastArchivePath_ = archivePath;
  if (options_.timing) {
    const int err = renamePath(timingPath(), timingPathOf(archivePath));
    if (err != 0 && err != ENOENT)
      raiseCaptureFileError(errorForErrno(err, FileOperation::Rename), loc::RotateTimingRename, err);
  }
  return archivePath;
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
  // A line the change cuts began in the file that went away.
  const std::optional<std::string> movedTo =
      change == FileChange::Renamed ? currentPathOf(captureEntry()->disk.osHandle.get()) : std::nullopt;
  marker_.moved(name_, 0, movedTo ? *movedTo : name_ + " (deleted)", 0);
  const ErrorCode commit = parts_.channels.closeChannel(channel_);
  closeFileSide();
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
  closeFileSide();
  endLine();
}

void CaptureFiles::closeFileSide() noexcept {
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
