#include "show/capture_show.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "formats/archive_name.h"
#include "show/zstd_frames.h"

namespace sorvel::show {

namespace {

constexpr std::size_t kChunkSize = 1 << 20;
constexpr std::uint8_t kLf = '\n';
// The last part of a path: a cursor names the file wherever it is read from.
std::string baseName(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

}  // namespace

CaptureShow::CaptureShow(const ShowOptions& options, Output& out, Say say)
    : options_(options), out_(out), say_(std::move(say)), buffer_(kChunkSize) {
  lines_.setFormat(options_.format);
}

bool CaptureShow::openFile(const std::string& name, ShownFile& file, bool quiet) {
  file.name = std::string(uncompressedName(name));
  if (!openContent(name, file, quiet)) return false;
  openTiming(file, quiet);
  if (auto first = file.index.firstFrom(0)) file.series = first->record.time;
  return true;
}

// The name given, or the other of the plain and compressed names: an
// archive may be compressed (and its plain file removed) between the
// listing of a folder and the open.
bool CaptureShow::openContent(const std::string& name, ShownFile& file, bool quiet) {
  const std::string compressedName = file.name + std::string(kCompressedSuffix);
  const bool givenCompressed = name != file.name;
  FileProblem problem;
  FileProblem first;
  std::optional<OpenedFile> opened;
  bool compressed = givenCompressed;
  for (bool tryCompressed : {givenCompressed, !givenCompressed}) {
    compressed = tryCompressed;
    opened = openForReading(compressed ? compressedName : file.name, problem);
    if (tryCompressed == givenCompressed) first = problem;
    if (opened || problem.errnoValue != ENOENT) break;
  }
  if (!opened) {
    if (!quiet) say_(quotedSafely(name) + ": " + first.reason);
    return false;
  }
  file.capture = std::move(*opened);
  file.compressed = compressed;
  auto source = std::make_unique<FileSource>(file.capture.fd.get(), file.capture.size);
  if (!compressed) {
    file.content = std::move(source);
    file.size = file.capture.size;
    return true;
  }
  std::string why;
  auto index = FrameIndex::build(*source, why);
  if (!index) {
    if (!quiet) say_(quotedSafely(compressedName) + ": " + why);
    return false;
  }
  auto content = std::make_shared<ZstdSource>(std::move(source), std::move(*index));
  file.size = content->size();
  file.content = std::move(content);
  return true;
}

void CaptureShow::openTiming(ShownFile& file, bool quiet) {
  const std::string timingName = timingNameOf(file.name);
  // Plain, compressed, and plain again: the timing file is compressed
  // beside its archive, and the plain one removed when the other is whole.
  constexpr std::array<bool, 3> kCompressedFirst = {false, true, false};
  FileProblem problem;
  std::optional<OpenedFile> timing;
  bool compressed = false;
  for (bool tryCompressed : kCompressedFirst) {
    compressed = tryCompressed;
    timing = openForReading(compressed ? timingName + std::string(kCompressedSuffix) : timingName, problem);
    if (timing || problem.errnoValue != ENOENT) break;
  }
  if (!timing) {
    if (quiet) return;
    if (problem.errnoValue == ENOENT) {
      say_(quotedSafely(file.name) + ": no timing file " + quotedSafely(timingName) +
           (options_.limited() ? ": its bytes have no time, so none is in the time range"
                               : ": shown without times"));
    } else {
      say_(quotedSafely(problem.name) + ": " + problem.reason + ": " + quotedSafely(file.name) +
           " is shown without times");
      readFailed_ = true;
    }
    return;
  }
  auto source = std::make_shared<FileSource>(timing->fd.get(), timing->size);
  std::shared_ptr<ByteSource> text = source;
  if (compressed) {
    std::string why;
    auto index = FrameIndex::build(*source, why);
    if (!index) {
      if (!quiet) {
        say_(quotedSafely(timingName + std::string(kCompressedSuffix)) + ": " + why + ": " +
             quotedSafely(file.name) + " is shown without times");
      }
      readFailed_ = true;
      return;
    }
    text = std::make_shared<ZstdSource>(std::make_unique<FileSource>(timing->fd.get(), timing->size),
                                        std::move(*index));
  }
  file.index = TimingIndex(text);
  file.timingIdentity = FileIdentity{timing->device, timing->inode};
  file.timingFd = std::move(timing->fd);  // the sources read it by number: kept open with the file
  file.timingCompressed = compressed;
  file.timed = true;
}

CaptureShow::Range CaptureShow::rangeOf(const ShownFile& file) const {
  const std::uint64_t size = file.size;
  // Only the timing file's last series times the file (see TimingIndex).
  if (!options_.limited()) return Range{0, size, file.index.lastSeriesStart()};
  // Bytes before the first record have no time, so they are never in a range.
  auto first =
      options_.since ? file.index.firstReachingInLastSeries(*options_.since) : file.index.lastSeriesStart();
  if (!first) return Range{};
  Range range{std::min(first->record.offset, size), size, first};
  if (options_.until) {
    // No fall follows `first`: the bisection stays in its series.
    if (auto last = file.index.firstReaching(*options_.until, first->lineStart)) {
      range.end = std::min(last->record.offset, size);
    }
  }
  range.end = std::max(range.end, range.begin);
  return range;
}

template <class Show>
bool CaptureShow::stream(const std::string& name, ByteSource& bytes, RecordSource& records, SegmentWalk& walk,
                         std::uint64_t begin, std::uint64_t end, Show&& show) {
  for (std::uint64_t at = begin; at < end;) {
    const ssize_t count = bytes.readAt(buffer_.data(), std::min<std::uint64_t>(kChunkSize, end - at), at);
    if (count < 0) {
      sayReadFailed(name);
      return false;
    }
    if (count == 0) break;  // the file shrank under us
    const std::uint8_t* base = buffer_.data();
    walk.walk(records, at, at + static_cast<std::uint64_t>(count),
              [&](std::uint64_t runBegin, std::uint64_t runEnd, std::optional<Micros> time) {
                show(runBegin, Bytes(base + (runBegin - at), runEnd - runBegin), time);
              });
    at += static_cast<std::uint64_t>(count);
    if (out_.flushIfFull()) saveCursor(false);
  }
  return true;
}

// Call it directly after the failed read, before another call can change errno.
void CaptureShow::sayReadFailed(const std::string& name) {
  say_(quotedSafely(name) + ": " + std::strerror(errno));
  readFailed_ = true;
}

std::uint64_t CaptureShow::continueShownLine(const std::string& name, ByteSource& bytes, std::uint64_t from,
                                             std::uint64_t limit) {
  for (std::uint64_t at = from; at < limit;) {
    const ssize_t count = bytes.readAt(buffer_.data(), std::min<std::uint64_t>(kChunkSize, limit - at), at);
    if (count < 0) sayReadFailed(name);
    if (count <= 0) return limit;
    at += lines_.continueLine(at, Bytes(buffer_.data(), static_cast<std::size_t>(count)), out_.text());
    if (out_.flushIfFull()) saveCursor(false);
    if (!lines_.lineOpen()) return at;
  }
  return limit;
}

void CaptureShow::placeLineStateAt(ByteSource& bytes, std::uint64_t offset) {
  std::uint8_t previous = 0;
  if (offset == 0 || (bytes.readAt(&previous, 1, offset - 1) == 1 && previous == kLf)) {
    lines_.startNewLine(out_.text());
  } else {
    lines_.enterHiddenLine();
  }
}

// A line shows when its first byte is in the range: the line open at the end
// of the previous file goes on here, and the line open at the end of the
// range goes on to its LF.
void CaptureShow::showLines(ShownFile& file, SegmentWalk& walk, IndexRecords& records, const Range& range) {
  ByteSource& bytes = *file.content;
  const std::uint64_t size = file.size;
  lines_.setTimeColumn(columnOf(file.timed));
  lines_.setFile(file.name, baseName(file.name), file.series);
  std::uint64_t position = 0;
  if (lines_.shownLineOpen())
    position = continueShownLine(file.name, bytes, 0, range.empty() ? size : range.begin);
  if (!range.empty()) {
    if (position < range.begin) {
      // Right after a cursor's line is a line start, even after a line
      // that finish() ended without its LF.
      if (range.begin == cursorStart_) {
        lines_.startNewLine(out_.text());
      } else {
        placeLineStateAt(bytes, range.begin);
      }
    }
    stream(file.name, bytes, records, walk, range.begin, range.end,
           [&](std::uint64_t offset, Bytes run, std::optional<Micros> time) {
             lines_.add(offset, run, time, true, out_.text());
           });
    position = range.end;
    if (lines_.shownLineOpen() && position < size)
      position = continueShownLine(file.name, bytes, position, size);
  }
  if (position < size && !lines_.shownLineOpen()) placeLineStateAt(bytes, size);
}

void CaptureShow::nameHexFile(const std::string& name) {
  if (options_.files.size() < 2) return;  // one file's rows are those of hexdump -C
  out_.text() += "==> ";
  for (char c : name) appendEscaped(out_.text(), static_cast<std::uint8_t>(c));
  out_.text() += " <==\n";
}

void CaptureShow::showHex(ShownFile& file, SegmentWalk& walk, IndexRecords& records, const Range& range) {
  hex_.begin(columnOf(file.timed), out_.text());
  nameHexFile(file.name);
  stream(file.name, *file.content, records, walk, range.begin, range.end,
         [&](std::uint64_t offset, Bytes bytes, std::optional<Micros> time) {
           hex_.add(offset, bytes, time, out_.text());
         });
}

// The operand and offset a cursor names: its file by name when the file
// there is still the one it was (the same first record), else the archive
// that file became by that first record; nullopt when neither is left.
std::optional<CaptureShow::Start> CaptureShow::startFromCursor() {
  const Cursor& cursor = *startCursor_;
  auto fits = [&](const ShownFile& file) {
    return cursor.offset <= file.size && (!cursor.series || file.series == cursor.series);
  };
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < options_.files.size(); ++i) {
      const bool byName = baseName(std::string(uncompressedName(options_.files[i]))) == cursor.file;
      if (pass == 0 ? !byName : (byName || !cursor.series)) continue;
      ShownFile file;
      if (openFile(options_.files[i], file, true) && fits(file)) return Start{i, cursor.offset};
    }
  }
  return std::nullopt;
}

bool CaptureShow::showFiles() {
  bool allRead = true;
  Start start;
  if (startCursor_) {
    if (auto found = startFromCursor()) {
      start = *found;
    } else {
      say_("the cursor's file " + quotedSafely(startCursor_->file) +
           " is gone: starting at the oldest file left, " + quotedSafely(options_.files.front()));
    }
  }
  for (std::size_t i = start.file; i < options_.files.size(); ++i) {
    ShownFile file;
    if (!openFile(options_.files[i], file)) {
      allRead = false;
      continue;
    }
    Range range = rangeOf(file);
    if (i == start.file && start.offset > 0) {
      // Right after the cursor's line: the line state starts fresh there.
      range.begin = std::max(range.begin, start.offset);
      range.end = std::max(range.end, range.begin);
    }
    cursorStart_ =
        i == start.file && start.offset > 0 ? std::optional<std::uint64_t>(start.offset) : std::nullopt;
    IndexRecords records(file.index, range.first);
    SegmentWalk walk;
    if (options_.layout == Layout::Lines) {
      showLines(file, walk, records, range);
    } else {
      showHex(file, walk, records, range);
    }
    if (file.index.cutShort()) {
      say_(quotedSafely(timingNameOf(file.name)) + ": " +
           (file.index.readError() != 0 ? std::strerror(file.index.readError()) : "shortened while read") +
           ": the times of its file end there");
    }
    if (out_.flushIfFull()) saveCursor(false);
    if (options_.follow && i + 1 == options_.files.size()) {
      if (file.compressed) {
        say_(quotedSafely(options_.files[i]) + ": a compressed archive gains nothing: not followed");
        continue;
      }
      untilPassed_ = options_.until && file.index.firstReachingInLastSeries(*options_.until).has_value();
      startFollowing(file, walk, records);
    }
  }
  return allRead && !readFailed_;
}

void CaptureShow::finish() {
  lines_.finish(out_.text());
  hex_.finish(out_.text());
}

bool CaptureShow::cursorPending() const {
  return !options_.cursorFile.empty() && lines_.lastLineEnd() && lines_.lastLineEnd() != savedCursor_;
}

void CaptureShow::saveCursor(bool now) {
  if (!cursorPending()) return;
  const auto time = std::chrono::steady_clock::now();
  if (!now && time - cursorSavedAt_ < std::chrono::seconds(1)) return;
  std::string problem;
  if (!replaceFileAtomically(options_.cursorFile, formatCursor(*lines_.lastLineEnd()), problem)) {
    // Said once: a follow tries again each second, and the end reports it.
    if (!cursorFailed_) say_(quotedSafely(options_.cursorFile) + ": " + problem);
    cursorFailed_ = true;
    readFailed_ = true;
    cursorSavedAt_ = time;
    return;
  }
  savedCursor_ = lines_.lastLineEnd();
  cursorSavedAt_ = time;
}

// The followed file goes on from its size when shown; its timing file is
// read on from its last complete line.
void CaptureShow::startFollowing(ShownFile& file, SegmentWalk& walk, IndexRecords& records) {
  followed_.name = file.name;
  followed_.seriesKnown = file.series.has_value();
  followed_.position = file.size;
  for (auto record = records.peek(); record; records.pop(), record = records.peek())
    followed_.records.push(*record);
  if (file.timingFd && !file.timingCompressed &&
      ::lseek(file.timingFd.get(), static_cast<off_t>(file.index.size()), SEEK_SET) >= 0) {
    followed_.timingFd = std::move(file.timingFd);
    followed_.timingIdentity = file.timingIdentity;
  }
  followed_.capture = std::move(file.capture);
  followed_.walk = walk;
  timedColumn_ = file.timed;
}

void CaptureShow::readFollowedTiming() {
  if (!followed_.timingFd) {
    FileProblem ignored;
    auto timing = openForReading(timingNameOf(followed_.name), ignored);
    if (!timing) return;  // not yet written
    // The old timing file may still hold the name for a moment after the
    // capture file was renamed: it is not the new file's.
    const FileIdentity identity{timing->device, timing->inode};
    if (identity == followed_.retiredTiming) return;
    followed_.timingFd = std::move(timing->fd);
    followed_.timingIdentity = identity;
  }
  char text[64 * 1024];
  for (;;) {
    const ssize_t count = readRetrying(followed_.timingFd.get(), text, sizeof text);
    if (count <= 0) return;
    followed_.stream.feed(std::string_view(text, static_cast<std::size_t>(count)),
                          [&](const TimingRecord& record) {
                            // A new file's first record names its series for the cursor.
                            if (!followed_.seriesKnown) {
                              followed_.seriesKnown = true;
                              lines_.setFile(followed_.name, baseName(followed_.name), record.time);
                            }
                            followed_.records.pushInSeries(record);
                          });
  }
}

void CaptureShow::showFollowedBytes(std::uint64_t offset, Bytes bytes, std::optional<Micros> time) {
  if (options_.until && time && *time >= *options_.until) untilPassed_ = true;
  if (options_.layout == Layout::Lines) {
    lines_.add(offset, bytes, time, options_.inRange(time), out_.text());
  } else if (options_.inRange(time)) {
    hex_.add(offset, bytes, time, out_.text());
  }
}

void CaptureShow::readFollowedCapture() {
  auto size = currentSize(followed_.capture.fd.get());
  if (!size) return;
  if (*size < followed_.position) {
    say_(quotedSafely(followed_.name) + ": file truncated: shown again from its start");
    restartFollowedFile();
    if (followed_.timingFd) ::lseek(followed_.timingFd.get(), 0, SEEK_SET);
    readFollowedTiming();
  }
  if (*size <= followed_.position) return;
  FileSource bytes(followed_.capture.fd.get(), *size);
  stream(followed_.name, bytes, followed_.records, followed_.walk, followed_.position, *size,
         [&](std::uint64_t offset, Bytes bytes, std::optional<Micros> time) {
           showFollowedBytes(offset, bytes, time);
         });
  followed_.position = *size;
}

bool CaptureShow::followedReplaced() const {
  auto now = statPath(followed_.name);
  // A name that holds nothing at the moment, as between a rename and the new file's creation, does
  // not count as replaced; the old file is followed on.
  return now && (now->device != followed_.capture.device || now->inode != followed_.capture.inode);
}

void CaptureShow::restartFollowedFile() {
  followed_.seriesKnown = false;
  lines_.setFile(followed_.name, baseName(followed_.name), std::nullopt);
  followed_.position = 0;
  followed_.records.clear();
  followed_.stream.clear();
  followed_.walk.reset();
  if (options_.layout == Layout::Hex) hex_.begin(columnOf(timedColumn_), out_.text());
}

// Like `tail -F`: the old file is shown to its end, then the new one that
// took its name from its start, a line cut by the rotation going on in it.
void CaptureShow::switchToReplacement() {
  FileProblem problem;
  auto opened = openForReading(followed_.name, problem);
  if (!opened) return;  // tried again at the next change
  say_(quotedSafely(followed_.name) + ": replaced by a new file: following it");
  followed_.capture = std::move(*opened);
  followed_.timingFd.reset();
  // Must come before readFollowedTiming stores a new identity, or the old timing file could no
  // longer be recognised.
  followed_.retiredTiming = followed_.timingIdentity;
  restartFollowedFile();
  lines_.setTimeColumn(columnOf(timedColumn_));
}

bool CaptureShow::catchUp() {
  readFollowedTiming();
  readFollowedCapture();
  if (followedReplaced()) {
    // The old file may have grown between the reads above and the check, so it is read once more
    // before its descriptor is given up.
    readFollowedTiming();
    readFollowedCapture();
    switchToReplacement();
    readFollowedTiming();
    readFollowedCapture();
  }
  out_.flush();
  // A shown line still open when --until passes keeps the following alive until its LF arrives.
  return !(untilPassed_ && !lines_.shownLineOpen());
}

}  // namespace sorvel::show
