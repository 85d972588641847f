// The capture file's timing file: opened beside it, set aside when it
// belongs to an earlier file, a record before each notable byte, followed
// where the capture file goes.

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "capture/capture_files.h"
#include "capture/device_return.h"
#include "channels/error_map.h"
#include "channels/file_system.h"
#include "events/error_locations.h"

namespace sorvel {

std::optional<std::pair<std::string, int>> CaptureFiles::timingFileHeld() const {
  if (!timingFile_.isOpen()) return std::nullopt;
  return std::make_pair(timingPath(), timingFile_.fd());
}

void CaptureFiles::openTimingFile() {
  setAsideStaleTiming();
  if (const int err = timingFile_.open(timingPath()); err != 0) timingLost(err);
}

// A timing file whose last record is at or past the capture file's end was
// another file's (the capture file removed, or a kill between the two
// renames of a rotation): its times are not these bytes'.  The newest
// archive left without a timing file of its own takes it back; otherwise
// it is emptied, the records of bytes that are nowhere any more.
void CaptureFiles::setAsideStaleTiming() {
  const std::optional<FileFacts> timing = entryFactsAt(timingPath());
  const ChannelEntry* entry = captureEntry();
  if (!timing || !timing->regular || timing->size == 0 || entry == nullptr) return;
  const std::optional<FileFacts> capture = factsOf(entry->disk.osHandle.get());
  if (!capture) return;
  constexpr std::uint64_t kTail = 128;  // more than the longest record
  const std::uint64_t tailLength = std::min(timing->size, kTail);
  std::string tail;
  if (readPathAt(timingPath(), timing->size - tailLength, tailLength, tail) != 0) return;
  const std::optional<std::uint64_t> last = lastRecordOffset(tail);
  if (!last || *last < capture->size) return;
  std::string movedTo;
  if (const std::optional<std::string> archive = newestArchiveWithoutTiming(*last)) {
    if (renameWithoutReplacing(timingPath(), timingPathOf(*archive)) == 0) movedTo = timingPathOf(*archive);
  }
  if (movedTo.empty() && truncatePath(timingPath(), 0) != 0) return;
  if (parts_.journal != nullptr)
    parts_.journal->write(timingStaleEvent(timingPath(), *last, capture->size, movedTo));
}

// Said once for as long as the timing file cannot be written: a record that
// is written again ends the outage, and the next one is said again.
void CaptureFiles::timingLost(int err) noexcept {
  if (timingLostReported_) return;
  timingLostReported_ = true;
  reportTimingLost(err);
}

// A run's first byte, a read's first byte or a change seen: everything that
// is decided once per run or per read is decided here.
void CaptureFiles::beforeNotableByte(const std::optional<ReadTime>& readStart) {
  // Fails where the first byte's write would have, before anything is echoed.
  if (runLength_ == 0) parts_.channels.checkWritable(channel_);
  if (readStart) currentReadUtc_ = readStart->utc;
  if (!active_) return;
  if (runLength_ == 0) lengthFromTheFile();
  // A write given up for the end leaves the rest in the run: the file must
  // not change under it.
  auto runWritten = [this] {
    flushRun();
    return runLength_ == 0;
  };
  if (changeReported_) {
    // The bytes taken before the change was seen go to the old file.
    if (!runWritten()) return;
    followMovedFile();
  }
  // Past the boundary, or the clock moved back before the period the file
  // holds: the byte belongs to another period than the file's bytes.
  if (boundary_ && (currentReadUtc_ >= *boundary_ || currentReadUtc_ < periodStart_)) {
    if (!runWritten()) return;
    if (fileLength() > 0) rotate(rotationReason(options_.rotation->kind));
    periodStart_ = periodStart(options_.rotation->kind, currentReadUtc_);
    boundary_ = nextBoundary(options_.rotation->kind, currentReadUtc_);
    scheduleBoundary();
  }
  if (options_.timing) noteTimingRecord(readStart);
}

// At most one record waits for its byte: a second one writes the run first,
// so that every record is written after the byte it points at.
void CaptureFiles::noteTimingRecord(const std::optional<ReadTime>& readStart) {
  if (!rule_.recordFor(readStart ? std::optional<TimePoint>(readStart->monotonic) : std::nullopt)) return;
  if (pendingRecord_) flushRun();
  pendingRecord_ = PendingRecord{fileLength() + runLength_, currentReadUtc_};
}

void CaptureFiles::writePendingTimingRecord() noexcept {
  if (!pendingRecord_ || !active_ || pendingRecord_->offset >= fileLength()) return;
  const PendingRecord record = *pendingRecord_;
  pendingRecord_.reset();
  followTimingFile();
  int err = 0;
  try {
    err = timingFile_.append(timingRecord(record.offset, record.utc));
  } catch (...) {
    err = ENOMEM;
  }
  if (err == 0) {
    timingLostReported_ = false;
    return;
  }
  timingLost(err);
}

// A timing file deleted or renamed under the program is noticed when its
// next record is due (at most a few times a second while bytes stream):
// that record and the later ones go to a new file at its name.
void CaptureFiles::followTimingFile() noexcept try {
  if (!timingFile_.isOpen()) return;
  const std::string path = timingPath();
  const FileChange change = changeOf(timingFile_.fd(), path);
  if (change == FileChange::None) return;
  if (const int err = timingFile_.commitAndClose(); err != 0) timingLost(err);
  if (parts_.journal != nullptr) {
    parts_.journal->write(reopenEvent(change == FileChange::Deleted ? "deleted" : "renamed", path));
  }
  if (const int err = timingFile_.open(path); err != 0) timingLost(err);
} catch (...) {
  // No memory for the path or the line: the records go on where they went.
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

void CaptureFiles::reportTimingLost(int err) noexcept try {
  if (parts_.journal != nullptr) parts_.journal->write(timingLostEvent(timingPath(), err));
} catch (...) {
  // No memory for the line: the timing file is no reason to stop.
}

}  // namespace sorvel
