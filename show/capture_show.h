#pragma once
// Shows capture files one after the other, plain or compressed, each with
// the times of its timing file, in lines (plain or for a shipper) or hex
// rows and within a time range found by bisecting the timing file; from a
// cursor on; then, for --follow, what the last file gains.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "show/command_line.h"
#include "show/files.h"
#include "show/timing.h"
#include "show/views.h"

namespace sorvel::show {

class CaptureShow {
 public:
  using Say = std::function<void(const std::string&)>;  // one line for stderr

  CaptureShow(const ShowOptions& options, Output& out, Say say);
  // Output starts right after the line this cursor names.
  void setStartCursor(const Cursor& cursor) { startCursor_ = cursor; }

  // Shows every file in order; false when one could not be read (the
  // others are still shown).
  bool showFiles();
  // Whether there is a last file to follow (it could be opened).
  bool canFollow() const { return followed_.capture.fd.valid(); }
  const std::string& followedName() const { return followed_.name; }
  // Shows what the followed file gained, and follows its name to a new
  // file when it was replaced (rotated); false once --until is passed.
  bool catchUp();
  // Ends an open line, or a file's last hex row and its end offset.
  void finish();
  // False when a read failed, also one while following.
  bool everythingRead() const { return !readFailed_; }
  // Writes the cursor file (when one is named) with the place after the
  // last line written out, if it moved: at once when `now`, else when a
  // second has passed since the last write.  Call after the output is flushed.
  void saveCursor(bool now);
  // A cursor not yet written (a timer should call saveCursor(true) in a second).
  bool cursorPending() const;

 private:
  struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
  };
  struct ShownFile {
    std::string name;  // as given, without `.zst`
    OpenedFile capture;
    bool compressed = false;
    std::shared_ptr<ByteSource> content;
    std::uint64_t size = 0;  // of the content
    UniqueFd timingFd;       // read on when followed, if plain
    bool timingCompressed = false;
    FileIdentity timingIdentity;
    bool timed = false;
    TimingIndex index;
    std::optional<Micros> series;  // the first record's time
  };
  // Where output starts, from the cursor file.
  struct Start {
    std::size_t file = 0;
    std::uint64_t offset = 0;
  };
  struct Range {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    std::optional<FoundRecord> first;  // the record that holds at `begin`
    bool empty() const { return begin >= end; }
  };
  // The part of the followed file shown so far, and the records to come.
  struct Followed {
    std::string name;
    OpenedFile capture;
    UniqueFd timingFd;
    FileIdentity timingIdentity;
    std::optional<FileIdentity> retiredTiming;  // the timing file of the file replaced
    std::uint64_t position = 0;
    bool seriesKnown = false;  // the file's first record has been read
    QueuedRecords records;
    RecordStream stream;
    SegmentWalk walk;
  };

  bool openFile(const std::string& name, ShownFile& file, bool quiet = false);
  bool openContent(const std::string& name, ShownFile& file, bool quiet);
  void openTiming(ShownFile& file, bool quiet);
  Range rangeOf(const ShownFile& file) const;
  std::optional<Start> startFromCursor();
  void nameHexFile(const std::string& name);
  static TimeColumn columnOf(bool timed) { return timed ? TimeColumn::Shown : TimeColumn::None; }

  void showLines(ShownFile& file, SegmentWalk& walk, IndexRecords& records, const Range& range);
  void showHex(ShownFile& file, SegmentWalk& walk, IndexRecords& records, const Range& range);
  std::uint64_t continueShownLine(const std::string& name, ByteSource& bytes, std::uint64_t from,
                                  std::uint64_t limit);
  void sayReadFailed(const std::string& name);  // with errno
  void placeLineStateAt(ByteSource& bytes, std::uint64_t offset);
  void startFollowing(ShownFile& file, SegmentWalk& walk, IndexRecords& records);

  // Reads [begin, end) of fd in large chunks and calls show(offset, bytes,
  // time) for each run that shares a time.  False on a read error (said).
  template <class Show>
  bool stream(const std::string& name, ByteSource& bytes, RecordSource& records, SegmentWalk& walk,
              std::uint64_t begin, std::uint64_t end, Show&& show);
  void showFollowedBytes(std::uint64_t offset, Bytes bytes, std::optional<Micros> time);
  void readFollowedTiming();
  void readFollowedCapture();
  bool followedReplaced() const;
  void switchToReplacement();
  void restartFollowedFile();

  const ShowOptions& options_;
  Output& out_;
  Say say_;
  LineView lines_;
  HexView hex_;
  std::vector<std::uint8_t> buffer_;
  bool timedColumn_ = false;  // the followed file's column
  bool untilPassed_ = false;
  bool readFailed_ = false;
  Followed followed_;
  std::optional<Cursor> startCursor_;
  std::optional<std::uint64_t> cursorStart_;  // in the file being shown
  std::optional<Cursor> savedCursor_;
  bool cursorFailed_ = false;
  std::chrono::steady_clock::time_point cursorSavedAt_{};
};

}  // namespace sorvel::show
