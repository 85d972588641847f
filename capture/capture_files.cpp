#include "capture/capture_files.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "capture/device_return.h"
#include "channels/error_map.h"
#include "channels/file_system.h"
#include "events/error_locations.h"

namespace sorvel {

namespace {

constexpr std::int16_t kRecordLength = 128;

// A boot banner printed twice, or a board that resets at once, must not
// leave a file of a few lines: a line this near a file's start starts none.
// Counted in a file that a --rotate-on line began, from that line.
constexpr std::uint64_t kNoRotationBefore = std::uint64_t{64} * 1024;

}  // namespace
CaptureFiles::CaptureFiles(Parts parts, CaptureFileOptions options, ChannelNumber channel)
    : parts_(std::move(parts)), options_(std::move(options)), channel_(channel), marker_(options_.marks) {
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
  if (!startDone_ && options_.rotation) {
    // Archives left plain or beyond the limits by an earlier run.
    startDone_ = true;
    expireArchives();
    startCompression();
  }
  if (options_.rotation && options_.rotation->kind == RotationRule::Kind::Size)
    sizeRotationDue(*captureEntry());
}

// The watch comes after the open, so the file it watches is compared with the
// one held: a rename in between is acted on now.
void CaptureFiles::watchAndTime() {
  ChannelEntry* entry = captureEntry();
  const std::optional<FileFacts> facts =
      entry != nullptr ? factsOf(entry->disk.osHandle.get()) : std::nullopt;
  active_ = facts && facts->regular;
  updateRunRoom();
  if (!active_) return;
  changeReported_ = false;
  watch_ = std::make_unique<FileWatch>(parts_.watches, name_, [this] { changeReported_ = true; });
  if (!watch_->watching()) checkWithoutWatch();
  if (options_.timing) openTimingFile();
  rule_.startFile();
  if (options_.rotation && options_.rotation->kind != RotationRule::Kind::Size) {
    // A file that already holds bytes holds them up to its last change.
    const WallClock::time_point since = facts->size > 0 ? facts->modified : parts_.wallNow();
    periodStart_ = periodStart(options_.rotation->kind, since);
    boundary_ = nextBoundary(options_.rotation->kind, since);
    scheduleBoundary();
  }
  if (changeOf(entry->disk.osHandle.get(), name_) != FileChange::None) changeReported_ = true;
  updateRunRoom();
}

std::uint64_t CaptureFiles::fileLength() {
  const ChannelEntry* entry = captureEntry();
  return entry != nullptr ? entry->disk.fileLength : 0;
}

// The file is appended to (O_APPEND), so its bytes land at its real end: a
// file shortened or added to from outside (logrotate's copytruncate) is
// measured again before each run, so that rotation sizes, timing offsets
// and mark offsets count the bytes that are there.  Without any of them
// nothing reads the length between two opens (each open measures it), and a
// run costs no fstat.
void CaptureFiles::lengthFromTheFile() {
  if (!options_.rotation && !options_.timing && marker_.empty()) return;
  ChannelEntry* entry = captureEntry();
  if (entry == nullptr) return;
  if (const std::optional<FileFacts> facts = factsOf(entry->disk.osHandle.get())) {
    if (facts->size != entry->disk.fileLength) entry->disk.fileLength = facts->size;
  }
}

void CaptureFiles::addBytes(std::string_view bytes, std::size_t& added) {
  while (added < bytes.size()) {
    if (added > 0 && runLength_ == 0) beforeNotableByte(std::nullopt);
    const std::size_t piece = std::min(runRoom_, bytes.size() - added);
    std::memcpy(run_.data() + runLength_, bytes.data() + added, piece);
    runLength_ += piece;
    runRoom_ -= piece;
    added += piece;
    if (runRoom_ == 0) flushRun();
  }
}

void CaptureFiles::addHeldBytes(std::string_view bytes) noexcept {
  const std::size_t fits = std::min(bytes.size(), run_.size() - runLength_);
  std::memcpy(run_.data() + runLength_, bytes.data(), fits);
  runLength_ += fits;
}

void CaptureFiles::flushRun() {
  if (runLength_ == 0) return;
  const std::uint64_t offset = captureLength();
  std::size_t taken = 0;
  bool whole = false;
  try {
    whole = parts_.write(std::string_view(run_.data(), runLength_), taken);
  } catch (const RaisedError&) {
    clearRun();  // the restart drops what the file did not take, with the ring
    throw;
  } catch (...) {
    dropWritten(taken);  // the end writes the rest
    throw;
  }
  writePendingTimingRecord();
  // The marks see the bytes once they are in the file (a --rotate-on line
  // may start a new file here).
  markBytes(std::string_view(run_.data(), taken), offset);
  dropWritten(taken);
  if (!whole || runLength_ != 0) return;  // given up for the end, which writes the rest
  ChannelEntry* entry = captureEntry();
  if (active_ && entry != nullptr && options_.rotation &&
      options_.rotation->kind == RotationRule::Kind::Size) {
    sizeRotationDue(*entry);
  }
  updateRunRoom();
}

void CaptureFiles::dropWritten(std::size_t taken) noexcept {
  taken = std::min(taken, runLength_);
  std::memmove(run_.data(), run_.data() + taken, runLength_ - taken);
  runLength_ -= taken;
}

void CaptureFiles::clearRun() noexcept {
  runLength_ = 0;
  pendingRecord_.reset();
  runRoom_ = kRunCapacity;
}

// The run never reaches past the rotation's size: the file is written and
// rotated at the boundary.
void CaptureFiles::updateRunRoom() {
  const std::uint64_t room = std::min<std::uint64_t>(kRunCapacity, roomBeforeRotation());
  runRoom_ = room > runLength_ ? static_cast<std::size_t>(room) - runLength_ : 1;
}

void CaptureFiles::endRun() noexcept {
  writePendingTimingRecord();
  runLength_ = 0;
  pendingRecord_.reset();
}

void CaptureFiles::markBytes(std::string_view bytes, std::uint64_t offset) {
  if (marker_.empty()) return;
  matches_.clear();
  marker_.feed(bytes, name_, offset, matches_);
  if (!matches_.empty()) journalMarks(matches_, active_);
  keepOpenLinesArchivePlain();
}

bool CaptureFiles::rotatesOn(std::size_t mark) const { return mark < rotatesOn_.size() && rotatesOn_[mark]; }

// The new files come first, so that every mark line says where its line is
// once they are made.
void CaptureFiles::journalMarks(std::vector<MarkMatch>& matches, bool mayRotate) {
  for (std::size_t i = 0; mayRotate && i < matches.size(); ++i) {
    if (!rotatesOn(matches[i].mark)) continue;
    const LinePlace& place = matches[i].place;
    // A file that begins with the line is already this boot's.
    if (place.file == name_ && place.offset == 0) {
      bootFile_ = name_;
      continue;
    }
    if (place.file == bootFile_ && place.offset < kNoRotationBefore) continue;
    rotateAtLine(place, marker_.marks()[matches[i].mark].name, matches);
    bootFile_ = name_;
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
  keepOpenLinesArchivePlain();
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

// A failure of the rotation or the reopen is the capture file's, so the
// journal names the file and the system's error as for a failed write.
void CaptureFiles::raiseCaptureFileError(ErrorCode code, ErrorLocation location, int osErrno) const {
  throw RaisedError{code, location, osErrno, static_cast<std::uint8_t>(channel_)};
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
  if (active_ && boundaryRang_) {
    boundaryRang_ = false;
    const WallClock::time_point now = parts_.wallNow();
    ChannelEntry* entry = captureEntry();
    if (boundary_ && (now >= *boundary_ || now < periodStart_)) {
      if (entry != nullptr && entry->disk.fileLength > 0) {
        // The reopen sets the next boundary from now.
        rotateNow(rotationReason(options_.rotation->kind));
        return;
      }
      periodStart_ = periodStart(options_.rotation->kind, now);
      boundary_ = nextBoundary(options_.rotation->kind, now);
    }
    scheduleBoundary();
  }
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
  if (bootFile_ == name_) bootFile_.clear();  // the new file begins no boot yet
  const ErrorCode commit = parts_.channels.closeChannel(channel_);
  closeFileSide();
  if (parts_.journal != nullptr) {
    parts_.journal->write(reopenEvent(change == FileChange::Deleted ? "deleted" : "renamed", name_));
  }
  if (commit != err::None) raiseCaptureFileError(commit, loc::ReopenCommit);
  openAnew();
}

void CaptureFiles::closed() noexcept {
  clearRun();
  closeFileSide();
  endLine();
}

void CaptureFiles::closeFileSide() noexcept {
  cancelCheck();
  watch_.reset();
  if (boundaryAlarm_) parts_.loop.cancel(*boundaryAlarm_);
  boundaryAlarm_.reset();
  boundaryRang_ = false;
  active_ = false;
  if (!timingFile_.isOpen()) return;
  if (const int err = timingFile_.commitAndClose(); err != 0) timingLost(err);
}

}  // namespace sorvel
