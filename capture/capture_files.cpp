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

// Every name an archive of `name` holds, whatever the entry is: a new
// archive takes none of them, for any of its files.
std::vector<ArchiveName> namesTakenBeside(const std::string& name) {
  const std::string base = lastPartOf(name);
  std::vector<ArchiveName> taken;
  for (const std::string& entry : namesBeside(name)) {
    const std::optional<std::string> partial = compressedNameOfPartial(entry);
    if (auto file = parseArchiveFile(base, partial ? *partial : entry)) taken.push_back(file->archive);
  }
  return taken;
}

// The program's own archives: regular files (never a link or a directory)
// with names it could have made, with their bytes and the time of their
// last byte.
struct OwnArchive {
  KeptArchive kept;
  std::vector<ArchiveFile> files;
  bool timedByBytes = false;
  std::array<std::uint64_t, 4> partBytes{};  // by ArchivePart
};

// While a file is being compressed both its plain and its zstd file exist:
// the copy does not count twice.
std::uint64_t bytesOnDisk(const OwnArchive& archive) {
  auto has = [&](ArchivePart part) {
    return std::any_of(archive.files.begin(), archive.files.end(),
                       [part](const ArchiveFile& f) { return f.part == part; });
  };
  auto of = [&](ArchivePart part) { return archive.partBytes[static_cast<std::size_t>(part)]; };
  return (has(ArchivePart::Data) ? of(ArchivePart::Data) : of(ArchivePart::CompressedData)) +
         (has(ArchivePart::Timing) ? of(ArchivePart::Timing) : of(ArchivePart::CompressedTiming));
}

std::vector<OwnArchive> ownArchivesBeside(const std::string& capture) {
  const std::string base = lastPartOf(capture);
  std::vector<OwnArchive> archives;
  for (const std::string& entry : namesBeside(capture)) {
    const std::optional<ArchiveFile> file = parseArchiveFile(base, entry);
    if (!file) continue;
    const std::optional<FileFacts> facts = entryFactsAt(besidePath(capture, entry));
    if (!facts || !facts->regular) continue;
    auto same = std::find_if(archives.begin(), archives.end(),
                             [&](const OwnArchive& a) { return a.kept.name == file->archive; });
    if (same == archives.end())
      same = archives.insert(archives.end(), OwnArchive{{file->archive, 0, {}}, {}, false, {}});
    same->partBytes[static_cast<std::size_t>(file->part)] = facts->size;
    // The age is the bytes' file's; a timing file alone stands in for it.
    const bool bytesFile = file->part == ArchivePart::Data || file->part == ArchivePart::CompressedData;
    if (bytesFile && !same->timedByBytes) same->kept.lastByte = {};  // a timing file's time gives way
    if (bytesFile || !same->timedByBytes)
      same->kept.lastByte = std::max(same->kept.lastByte, facts->modified);
    same->timedByBytes = same->timedByBytes || bytesFile;
    same->files.push_back(*file);
  }
  for (OwnArchive& archive : archives) archive.kept.bytes = bytesOnDisk(archive);
  return archives;
}

// The file an expiry names: the archive's bytes, compressed or plain.
std::string namedFileOf(const std::string& base, const OwnArchive& archive) {
  for (ArchivePart part : {ArchivePart::CompressedData, ArchivePart::Data, ArchivePart::CompressedTiming}) {
    for (const ArchiveFile& file : archive.files) {
      if (file.part == part) return archivePartName(base, file);
    }
  }
  return archivePartName(base, archive.files.front());
}

// A rename refused for good: the folder may not be changed by the program.
bool renameCanNeverSucceed(int err) { return err == EACCES || err == EPERM; }

constexpr int kMostNamesTried = 1000;

// For the scope: the compression thread takes no new file.
class CompressionPaused {
 public:
  explicit CompressionPaused(ArchiveCompressor* compressor) : compressor_(compressor) {
    if (compressor_ != nullptr) compressor_->pause();
  }
  ~CompressionPaused() {
    if (compressor_ != nullptr) compressor_->resume();
  }
  CompressionPaused(const CompressionPaused&) = delete;
  CompressionPaused& operator=(const CompressionPaused&) = delete;

 private:
  ArchiveCompressor* compressor_;
};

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

void CaptureFiles::sizeRotationDue(ChannelEntry& entry) {
  const std::uint64_t due = retryRotationAt_.value_or(options_.rotation->size);
  if (entry.disk.fileLength >= due) rotate("size");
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

std::optional<std::string> CaptureFiles::newestArchiveWithoutTiming(std::uint64_t lastOffset) const {
  const std::vector<OwnArchive> archives = ownArchivesBeside(name_);
  const auto newest = std::max_element(
      archives.begin(), archives.end(),
      [](const OwnArchive& a, const OwnArchive& b) { return rotatedBefore(a.kept.name, b.kept.name); });
  if (newest == archives.end()) return std::nullopt;
  const auto has = [&](ArchivePart part) {
    return std::any_of(newest->files.begin(), newest->files.end(),
                       [part](const ArchiveFile& f) { return f.part == part; });
  };
  const std::uint64_t bytes = newest->partBytes[static_cast<std::size_t>(ArchivePart::Data)];
  if (!has(ArchivePart::Data) || has(ArchivePart::Timing) || has(ArchivePart::CompressedTiming) ||
      bytes <= lastOffset) {
    return std::nullopt;
  }
  return besidePath(name_, archiveFileName(lastPartOf(name_), newest->kept.name));
}

// Said once for as long as the timing file cannot be written: a record that
// is written again ends the outage, and the next one is said again.
void CaptureFiles::timingLost(int err) noexcept {
  if (timingLostReported_) return;
  timingLostReported_ = true;
  reportTimingLost(err);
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

// The line begins in the capture file: the file becomes an archive as at
// every rotation, the line still in it, and then the line leaves the
// archive as it does when a rotation came in the middle of it.  Older
// archives are never cut (a line ends within 4 KiB, and no line that near a
// file's start rotates).
void CaptureFiles::rotateAtLine(const LinePlace& line, const std::string& mark,
                                std::vector<MarkMatch>& matches) {
  const LinePlace start = line;  // a copy: the match it came from moves below
  std::string archive = start.file;
  // A compressed archive cannot be cut: none is taken until the cut is done.
  const CompressionPaused paused(compressor_.get());
  if (start.file == name_) {
    const std::optional<std::string> archived = archiveCurrentFile();
    if (!archived) {
      openAnew();
      return;
    }
    archive = *archived;
    for (MarkMatch& match : matches) {
      if (match.place.file == name_) match.place.file = archive;
    }
    marker_.moved(name_, 0, archive, 0);
    openAnew();
  } else if (start.file != lastArchivePath_) {
    return;
  }
  const std::optional<std::uint64_t> archiveLength = moveLineOutOfArchive(archive, start.offset, mark);
  expireArchives();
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
    parts_.journal->write(rotateEvent(archive, start, "mark").field("mark", mark));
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

// A failure of the rotation or the reopen is the capture file's, so the
// journal names the file and the system's error as for a failed write.
void CaptureFiles::raiseCaptureFileError(ErrorCode code, ErrorLocation location, int osErrno) const {
  throw RaisedError{code, location, osErrno, static_cast<std::uint8_t>(channel_)};
}

// Committed and closed first, so the archive holds every byte on the disk
// before it has its name; a failing commit or rename is the capture file's
// failure, and the bytes stay under NAME for the next pass to rotate.  A
// rename the folder refuses for good is journalled once as the rotation's
// failure, and capture goes on in NAME: no byte after the size is lost.
void CaptureFiles::rotate(std::string_view reason) {
  const std::uint64_t bytes = captureEntry()->disk.fileLength;
  const std::optional<std::string> archivePath = archiveCurrentFile();
  if (!archivePath) {
    openAnew();
    return;
  }
  if (bootFile_ == name_) bootFile_ = *archivePath;
  // A line the rotation cuts began in what is now the archive; while it is
  // open, a --rotate-on mark may still cut the archive, so it stays plain.
  marker_.moved(name_, 0, *archivePath, 0);
  keepOpenLinesArchivePlain();
  if (parts_.journal != nullptr) parts_.journal->write(rotateEvent(*archivePath, bytes, reason));
  archivesChanged();
  openAnew();
}

void CaptureFiles::keepOpenLinesArchivePlain() {
  if (!compressor_ || options_.rotateOn.empty()) return;
  const bool lineInArchive =
      marker_.lineOpen() && !lastArchivePath_.empty() && marker_.openLine().file == lastArchivePath_;
  compressor_->keepPlain(lineInArchive ? lastArchivePath_ : std::string());
}

void CaptureFiles::archivesChanged() {
  expireArchives();
  if (compressor_) compressor_->lookForArchives();
}

std::optional<std::string> CaptureFiles::archiveCurrentFile() {
  const ErrorCode commit = parts_.channels.closeChannel(channel_);
  closeFileSide();
  if (commit != err::None) raiseCaptureFileError(commit, loc::RotateCommit);
  std::string archivePath = renameToArchive();
  if (archivePath.empty()) return std::nullopt;
  retryRotationAt_.reset();
  lastArchivePath_ = archivePath;
  if (options_.timing) {
    const int err = renameWithoutReplacing(timingPath(), timingPathOf(archivePath));
    if (err != 0 && err != ENOENT)
      raiseCaptureFileError(errorForErrno(err, FileOperation::Rename), loc::RotateTimingRename, err);
  }
  return archivePath;
}

// The archive's path, or empty when the folder refuses the rename for good.
// No rename replaces a file: a name taken meanwhile makes the next one.
std::string CaptureFiles::renameToArchive() {
  std::vector<ArchiveName> taken = namesTakenBeside(name_);
  if (lastArchive_) taken.push_back(*lastArchive_);
  const bool byClock = options_.rotation && options_.rotation->kind != RotationRule::Kind::Size;
  const std::string stamp = archiveStamp(byClock ? periodStart_ : parts_.wallNow());
  int err = EEXIST;
  for (int tries = 0; err == EEXIST && tries < kMostNamesTried; ++tries) {
    const ArchiveName archive =
        byClock ? nextArchiveNameInPeriod(taken, stamp) : nextArchiveName(taken, stamp);
    std::string archivePath = besidePath(name_, archiveFileName(lastPartOf(name_), archive));
    err = renameWithoutReplacing(name_, archivePath);
    if (err == 0) {
      lastArchive_ = archive;
      return archivePath;
    }
    taken.push_back(archive);
  }
  if (renameCanNeverSucceed(err)) {
    rotationBlocked(err);
    return {};
  }
  raiseCaptureFileError(errorForErrno(err, FileOperation::Rename), loc::RotateRename, err);
}

void CaptureFiles::rotationBlocked(int err) {
  const bool told = retryRotationAt_.has_value();
  const std::optional<FileFacts> facts = factsAt(name_);
  const std::uint64_t length = facts ? facts->size : 0;
  // By size: tried again once another size has come; by the clock: at the next boundary.
  retryRotationAt_ = length + (options_.rotation ? options_.rotation->size : 0);
  if (told || parts_.journal == nullptr) return;
  ErrorReport report;
  report.pass = parts_.pass();
  report.code = errorForErrno(err, FileOperation::Rename);
  report.what = "rotate";
  report.path = name_;
  report.osErrno = err;
  report.bytes = length;
  parts_.journal->write(errorEvent(report));
}

void CaptureFiles::rotateNow(std::string_view reason) {
  ChannelEntry* entry = captureEntry();
  if (!active_ || entry == nullptr || entry->disk.fileLength == 0) return;
  rotate(reason);
}

// The oldest of the program's own archives go while the limits are passed;
// a file that cannot be removed stays, and is tried again next time.
void CaptureFiles::expireArchives() {
  const RetentionRule rule = options_.retention();
  if (!rule.any()) return;
  std::vector<OwnArchive> archives = ownArchivesBeside(name_);
  std::vector<KeptArchive> kept;
  kept.reserve(archives.size());
  for (const OwnArchive& archive : archives) kept.push_back(archive.kept);
  const std::string base = lastPartOf(name_);
  for (const Expiry& expiry : archivesToExpire(kept, rule, parts_.wallNow())) {
    const auto archive = std::find_if(archives.begin(), archives.end(),
                                      [&](const OwnArchive& a) { return a.kept.name == expiry.name; });
    const std::string named = besidePath(name_, namedFileOf(base, *archive));
    for (const ArchiveFile& file : archive->files) removePath(besidePath(name_, archivePartName(base, file)));
    if (parts_.journal != nullptr) {
      parts_.journal->write(
          JournalLine("expire").field("file", named).field("reason", expiryReasonName(expiry.reason)));
    }
  }
}

std::uint64_t CaptureFiles::archiveBytes() const {
  std::uint64_t total = 0;
  if (name_.empty()) return total;
  for (const OwnArchive& archive : ownArchivesBeside(name_)) total += archive.kept.bytes;
  return total;
}

void CaptureFiles::startCompression() {
  if (!options_.compress) return;
  try {
    compressor_ = std::make_unique<ArchiveCompressor>(
        parts_.loop, name_, [this](const ArchiveCompressor::Report& report) { onCompressed(report); });
    compressor_->lookForArchives();
  } catch (const std::system_error& error) {
    // No thread to be had: the archives stay plain, and the next start tries.
    if (parts_.journal != nullptr && !compressorFailedTold_) {
      parts_.journal->write(compressFailedEvent(name_, error.code().value()));
    }
    compressorFailedTold_ = true;
  }
}

void CaptureFiles::onCompressed(const ArchiveCompressor::Report& report) const {
  if (parts_.journal == nullptr) return;
  if (report.result.outcome == CompressOutcome::Done) {
    parts_.journal->write(compressEvent(report.file, report.result.bytes, report.result.compressed));
  } else {
    parts_.journal->write(compressFailedEvent(report.file, report.result.error));
  }
}

// The idle program wakes once at the boundary, and only then: the file
// that holds bytes is rotated even when no byte comes after it.
void CaptureFiles::scheduleBoundary() {
  if (boundaryAlarm_) parts_.loop.cancel(*boundaryAlarm_);
  boundaryAlarm_.reset();
  if (!boundary_) return;
  const auto untilBoundary = *boundary_ - parts_.wallNow();
  const TimePoint when = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                            std::max(untilBoundary, WallClock::duration::zero()));
  boundaryAlarm_ = parts_.loop.schedule(when, [this] {
    boundaryAlarm_.reset();
    boundaryRang_ = true;
  });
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
  const std::uint64_t due = retryRotationAt_.value_or(options_.rotation->size);
  return length >= due ? 0 : due - length;
}

void CaptureFiles::rotateAtEnd() noexcept {
  try {
    if (active_ && captureEntry() != nullptr) rotate("size");
  } catch (...) {
    // The bytes stay under NAME; the next start rotates them before its first.
  }
}

}  // namespace sorvel
