#pragma once
// Shows capture files one after the other, each with the times of its
// timing file, in lines or hex rows and within a time range found by
// bisecting the timing file; then, for --follow, what the last file gains.

#include <functional>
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

 private:
  struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
  };
  struct ShownFile {
    std::string name;
    OpenedFile capture;
    UniqueFd timingFd;
    FileIdentity timingIdentity;
    bool timed = false;
    MappedText timingText;
    TimingIndex index{std::string_view()};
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
    QueuedRecords records;
    RecordStream stream;
    SegmentWalk walk;
  };

  bool openFile(const std::string& name, ShownFile& file);
  void openTiming(ShownFile& file);
  Range rangeOf(const ShownFile& file) const;
  static TimeColumn columnOf(bool timed) { return timed ? TimeColumn::Shown : TimeColumn::None; }

  void showLines(ShownFile& file, SegmentWalk& walk, IndexRecords& records, const Range& range);
  void showHex(ShownFile& file, SegmentWalk& walk, IndexRecords& records, const Range& range);
  std::uint64_t continueShownLine(const std::string& name, int fd, std::uint64_t from, std::uint64_t limit);
  void sayReadFailed(const std::string& name);  // with errno
  void placeLineStateAt(int fd, std::uint64_t offset);
  void startFollowing(ShownFile& file, SegmentWalk& walk, IndexRecords& records);

  // Reads [begin, end) of fd in large chunks and calls show(offset, bytes,
  // time) for each run that shares a time.  False on a read error (said).
  template <class Show>
  bool stream(const std::string& name, int fd, RecordSource& records, SegmentWalk& walk, std::uint64_t begin,
              std::uint64_t end, Show&& show);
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
};

}  // namespace sorvel::show
