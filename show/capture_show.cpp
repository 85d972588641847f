/*
 * Prints capture files through a line view or a hex view, pairing runs of bytes with the times
 * their timing records give. showFiles opens a file, turns --since and --until into a byte range,
 * and sends that range in chunks through stream to the chosen view. The line state outlives a
 * file, so a line cut at its end can go on in the next. For following, startFollowing moves the
 * last file's descriptors, walk and unused records into followed_, where catchUp goes on, reading
 * timing before capture bytes so that the records are queued when the bytes need them.
 */
#include "show/capture_show.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace sorvel::show {

namespace {

constexpr std::size_t kChunkSize = 1 << 20;
constexpr std::uint8_t kLf = '\n';
constexpr char kTimingSuffix[] = ".timing";

}  // namespace

// The options and the output are held by reference, so both must outlive this object.
CaptureShow::CaptureShow(const ShowOptions& options, Output& out, Say say)
    : options_(options), out_(out), say_(std::move(say)), buffer_(kChunkSize) {}

// False means that the capture itself could not be opened. A timing file that is missing or
// unreadable does not change the result.
bool CaptureShow::openFile(const std::string& name, ShownFile& file) {
  FileProblem problem;
  auto opened = openForReading(name, problem);
  if (!opened) {
    say_(quotedSafely(name) + ": " + problem.reason);
    return false;
  }
  file.name = name;
  file.capture = std::move(*opened);
  openTiming(file);
  return true;
}

// On every early return `timed` stays false and the index stays empty, so the file is shown
// without a time column, or has an empty range when a time limit is set.
void CaptureShow::openTiming(ShownFile& file) {
  const std::string timingName = file.name + kTimingSuffix;
  FileProblem problem;
  auto timing = openForReading(timingName, problem);
  if (!timing) {
    // A capture without a timing file is only reported; any other failure also sets readFailed_,
    // which makes showFiles return false.
    if (problem.errnoValue == ENOENT) {
      say_(quotedSafely(file.name) + ": no timing file " + quotedSafely(timingName) +
           (options_.limited() ? ": its bytes have no time, so none is in the time range"
                               : ": shown without times"));
    } else {
      say_(quotedSafely(timingName) + ": " + problem.reason + ": " + quotedSafely(file.name) +
           " is shown without times");
      readFailed_ = true;
    }
    return;
  }
  try {
    file.timingText = MappedText(timing->fd.get(), timing->size);
  } catch (const std::system_error& e) {
    say_(quotedSafely(timingName) + ": " + std::strerror(e.code().value()) + ": " + quotedSafely(file.name) +
         " is shown without times");
    readFailed_ = true;
    return;
  }
  // The descriptor is kept although the text is already mapped: startFollowing reads on from it.
  file.timingFd = std::move(timing->fd);
  file.timingIdentity = FileIdentity{timing->device, timing->inode};
  file.timed = true;
  file.index = TimingIndex(file.timingText.text());
}

// With size 1000 and records at offset 0 for 10:00:00, 400 for 10:00:05 and 900 for 10:00:09, a
// range since 10:00:05 until 10:00:09 gives begin 400 and end 900.
CaptureShow::Range CaptureShow::rangeOf(const ShownFile& file) const {
  const std::uint64_t size = file.capture.size;
  if (!options_.limited()) return Range{0, size, file.index.firstFrom(0)};
  // Bytes before the first record have no time, so they are never in a range.
  auto first = options_.since ? file.index.firstReaching(*options_.since) : file.index.firstFrom(0);
  if (!first) return Range{};
  // The timing file can name offsets past the capture's size, so both ends are cut to it: offset
  // 1200 in a file of 1000 bytes becomes 1000, an empty range.
  Range range{std::min(first->record.offset, size), size, first};
  if (options_.until) {
    // The search starts at the first record's line, so the end is not looked for before the
    // beginning.
    if (auto last = file.index.firstReaching(*options_.until, first->lineStart)) {
      range.end = std::min(last->record.offset, size);
    }
  }
  range.end = std::max(range.end, range.begin);
  return range;
}

template <class Show>
bool CaptureShow::stream(const std::string& name, int fd, RecordSource& records, SegmentWalk& walk,
                         std::uint64_t begin, std::uint64_t end, Show&& show) {
  for (std::uint64_t at = begin; at < end;) {
    // A read may return less than asked; `at` advances by what came, so the next read starts at
    // the first byte still missing.
    const ssize_t count = readAt(fd, buffer_.data(), std::min<std::uint64_t>(kChunkSize, end - at), at);
    if (count < 0) {
      sayReadFailed(name);
      return false;
    }
    if (count == 0) break;  // the file shrank under us
    const std::uint8_t* base = buffer_.data();
    walk.walk(records, at, at + static_cast<std::uint64_t>(count),
              [&](std::uint64_t runBegin, std::uint64_t runEnd, std::optional<Micros> time) {
                // The walk speaks in file offsets, the buffer starts at `at`: with `at` 1048576, a
                // run from 1048676 begins at buffer byte 100. The bytes passed on point into
                // buffer_, which the next read overwrites, so `show` must use them before it
                // returns.
                show(runBegin, Bytes(base + (runBegin - at), runEnd - runBegin), time);
              });
    at += static_cast<std::uint64_t>(count);
    out_.flushIfFull();
  }
  return true;
}

// Call it directly after the failed read, before another call can change errno.
void CaptureShow::sayReadFailed(const std::string& name) {
  say_(quotedSafely(name) + ": " + std::strerror(errno));
  readFailed_ = true;
}

// Returns the offset after the LF that ended the line, or `limit` when the line is still open
// there. An LF at offset 120 gives 121.
std::uint64_t CaptureShow::continueShownLine(const std::string& name, int fd, std::uint64_t from,
                                             std::uint64_t limit) {
  for (std::uint64_t at = from; at < limit;) {
    const ssize_t count = readAt(fd, buffer_.data(), std::min<std::uint64_t>(kChunkSize, limit - at), at);
    if (count < 0) sayReadFailed(name);
    // An error or an early end of file also returns `limit`, so the caller moves past this part
    // instead of trying it again.
    if (count <= 0) return limit;
    at += lines_.continueLine(Bytes(buffer_.data(), static_cast<std::size_t>(count)), out_.text());
    out_.flushIfFull();
    if (!lines_.lineOpen()) return at;
  }
  return limit;
}

// Looks at the byte before `offset` to tell whether a line starts there, so `offset` must be at
// least 1; both callers ensure this by first checking that a smaller position exists. When that
// byte can't be read, the place counts as inside a hidden line.
void CaptureShow::placeLineStateAt(int fd, std::uint64_t offset) {
  std::uint8_t previous = 0;
  if (readAt(fd, &previous, 1, offset - 1) == 1 && previous == kLf) {
    lines_.startNewLine(out_.text());
  } else {
    lines_.enterHiddenLine();
  }
}

// A line shows when its first byte is in the range: the line open at the end
// of the previous file goes on here, and the line open at the end of the
// range goes on to its LF.
void CaptureShow::showLines(ShownFile& file, SegmentWalk& walk, IndexRecords& records, const Range& range) {
  const int fd = file.capture.fd.get();
  const std::uint64_t size = file.capture.size;
  lines_.setTimeColumn(columnOf(file.timed));
  std::uint64_t position = 0;
  // With range 400 to 900 and a line open from the previous file, an LF at 120 gives position 121,
  // and the line state is then set anew at 400. Without an LF before 400, position is 400 and the
  // line simply runs on into the range.
  if (lines_.shownLineOpen())
    position = continueShownLine(file.name, fd, 0, range.empty() ? size : range.begin);
  if (!range.empty()) {
    if (position < range.begin) placeLineStateAt(fd, range.begin);
    stream(file.name, fd, records, walk, range.begin, range.end,
           [&](std::uint64_t, Bytes bytes, std::optional<Micros> time) {
             lines_.add(bytes, time, true, out_.text());
           });
    position = range.end;
    if (lines_.shownLineOpen() && position < size)
      position = continueShownLine(file.name, fd, position, size);
  }
  // The bytes left over are not shown, but the next file, or the followed one, needs to know
  // whether they end inside a line.
  if (position < size && !lines_.shownLineOpen()) placeLineStateAt(fd, size);
}

void CaptureShow::showHex(ShownFile& file, SegmentWalk& walk, IndexRecords& records, const Range& range) {
  hex_.begin(columnOf(file.timed), out_.text());
  stream(file.name, file.capture.fd.get(), records, walk, range.begin, range.end,
         [&](std::uint64_t offset, Bytes bytes, std::optional<Micros> time) {
           hex_.add(offset, bytes, time, out_.text());
         });
}

bool CaptureShow::showFiles() {
  bool allRead = true;
  for (std::size_t i = 0; i < options_.files.size(); ++i) {
    ShownFile file;
    // One file that can't be opened does not stop the others. If it is the last, followed_ gets no
    // descriptor and canFollow stays false.
    if (!openFile(options_.files[i], file)) {
      allRead = false;
      continue;
    }
    const Range range = rangeOf(file);
    IndexRecords records(file.index, range.first);
    SegmentWalk walk;
    if (options_.layout == Layout::Lines) {
      showLines(file, walk, records, range);
    } else {
      showHex(file, walk, records, range);
    }
    out_.flushIfFull();
    if (options_.follow && i + 1 == options_.files.size()) {
      // A record at or past --until may already be in the timing file; the first catchUp can then
      // end the following.
      untilPassed_ = options_.until && file.index.firstReaching(*options_.until).has_value();
      startFollowing(file, walk, records);
    }
  }
  return allRead && !readFailed_;
}

void CaptureShow::finish() {
  lines_.finish(out_.text());
  hex_.finish(out_.text());
}

// The followed file goes on from its size when shown; its timing file is
// read on from its last complete line.
void CaptureShow::startFollowing(ShownFile& file, SegmentWalk& walk, IndexRecords& records) {
  followed_.name = file.name;
  followed_.position = file.capture.size;
  // The index belongs to a ShownFile that ends with this pass of the loop in showFiles, so the
  // records not yet used are queued in followed_.
  for (auto record = records.peek(); record; records.pop(), record = records.peek())
    followed_.records.push(*record);
  if (file.timingFd && ::lseek(file.timingFd.get(), static_cast<off_t>(file.index.size()), SEEK_SET) >= 0) {
    followed_.timingFd = std::move(file.timingFd);
    followed_.timingIdentity = file.timingIdentity;
  }
  followed_.capture = std::move(file.capture);
  followed_.walk = walk;
  timedColumn_ = file.timed;
}

void CaptureShow::readFollowedTiming() {
  // No descriptor is held when the file had no usable timing file or was just replaced, so the
  // name is tried again at each call.
  if (!followed_.timingFd) {
    FileProblem ignored;
    auto timing = openForReading(followed_.name + kTimingSuffix, ignored);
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
                          [&](const TimingRecord& record) { followed_.records.push(record); });
  }
}

void CaptureShow::showFollowedBytes(std::uint64_t offset, Bytes bytes, std::optional<Micros> time) {
  // The end of the range is exclusive: a run timed exactly at --until is already past it. Runs
  // without a time don't decide this.
  if (options_.until && time && *time >= *options_.until) untilPassed_ = true;
  if (options_.layout == Layout::Lines) {
    // The line view also gets the bytes outside the range, marked as such, because it must see
    // their LFs to know where lines begin. Hex rows carry offsets and need no such state.
    lines_.add(bytes, time, options_.inRange(time), out_.text());
  } else if (options_.inRange(time)) {
    hex_.add(offset, bytes, time, out_.text());
  }
}

void CaptureShow::readFollowedCapture() {
  auto size = currentSize(followed_.capture.fd.get());
  if (!size) return;
  // Having shown 500 bytes and now finding 200, it starts over at 0 and shows those 200. The
  // restart clears the queued records, so the timing file is rewound and read again before the
  // bytes are.
  if (*size < followed_.position) {
    say_(quotedSafely(followed_.name) + ": file truncated: shown again from its start");
    restartFollowedFile();
    if (followed_.timingFd) ::lseek(followed_.timingFd.get(), 0, SEEK_SET);
    readFollowedTiming();
  }
  if (*size <= followed_.position) return;
  stream(followed_.name, followed_.capture.fd.get(), followed_.records, followed_.walk, followed_.position,
         *size, [&](std::uint64_t offset, Bytes bytes, std::optional<Micros> time) {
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

// lines_ is left alone, so an open line can go on in the new content. Hex rows begin anew because
// offsets start at 0 again.
void CaptureShow::restartFollowedFile() {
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
