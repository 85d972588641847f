// Rotation of the capture file: the archive's name and rename, the line a
// mark moves into the new file, the limits that remove old archives, and
// the compression of closed ones.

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

namespace {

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
void CaptureFiles::sizeRotationDue(ChannelEntry& entry) {
  const std::uint64_t due = retryRotationAt_.value_or(options_.rotation->size);
  if (entry.disk.fileLength >= due) rotate("size");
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
