#pragma once
// What the program does around the capture file (channel 2) beyond writing
// its bytes: the timing file beside it, its rotation by size or by the clock
// into archives of exact size, and capture going on at its name in a new file
// when the file is renamed or deleted under the program.  Every step here
// runs in a step of the main line or of the reception handler; a failure of
// the capture file is raised as any other, a failure of the timing file
// only goes into the journal.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "capture/capture_file_options.h"
#include "capture/journal.h"
#include "capture/rotation.h"
#include "capture/timing_record.h"
#include "channels/channel_table.h"
#include "channels/file_watch.h"
#include "channels/timing_file.h"
#include "events/event_loop.h"
#include "platform/serial_line.h"

namespace sorvel {

class CaptureFiles {
 public:
  struct Parts {
    ChannelTable& channels;
    EventLoop& loop;
    Journal* journal = nullptr;  // none when null
  };
  CaptureFiles(Parts parts, CaptureFileOptions options, ChannelNumber channel);
  ~CaptureFiles();
  CaptureFiles(const CaptureFiles&) = delete;
  CaptureFiles& operator=(const CaptureFiles&) = delete;

  // Right after a pass opened the channel as `name`: the file is watched, its
  // timing file opened, and a file already as large as the rotation's size
  // is rotated before its first new byte.
  void opened(const std::string& name);
  // Before a received byte is written: a file renamed or deleted meanwhile is
  // left for a new one, and the clock's boundary starts a new file.
  // `readStart` is the byte's read when the byte was its first.
  void beforeByte(const std::optional<ReadTime>& readStart);
  // After the byte's write: its timing record, and the rotation once the
  // file holds the rotation's size.
  void afterByte();
  // From the idle loop: a rename or deletion the watch reported is acted on
  // at once, not only at the next byte.
  void followMovedFile();
  // After the channel closed: the timing file is committed and closed.
  void closed() noexcept;

  // For the end's writing of the bytes the ring holds: how many the file
  // takes before it must rotate (no limit without a size rule), and the
  // rotation itself, which never raises there.
  std::uint64_t roomBeforeRotation();
  void rotateAtEnd() noexcept;

  // The timing file's path and descriptor while one is open.
  std::optional<std::pair<std::string, int>> timingFileHeld() const;

 private:
  ChannelEntry* captureEntry();
  void watchAndTime();
  // Without inotify the file is compared with its name at every pass and
  // once a second by a timer, and the journal says so once.
  void checkWithoutWatch();
  void scheduleCheck();
  void cancelCheck() noexcept;
  void openTimingFile();
  void timingLost(int err) noexcept;
  void reportTimingLost(int err) noexcept;
  void writeTimingRecord(std::uint64_t offset, const std::optional<ReadTime>& readStart);
  void rotate();
  void removeArchivesBeyondKeep();
  void reopenAfter(FileChange change);
  void moveTimingFileAlong(FileChange change, int captureFd);
  void openAnew();
  [[noreturn]] void raiseCaptureFileError(ErrorCode code, ErrorLocation location, int osErrno = 0) const;
  std::string timingPath() const { return name_ + ".timing"; }
  static std::string timingPathOf(const std::string& capture) { return capture + ".timing"; }

  Parts parts_;
  CaptureFileOptions options_;
  ChannelNumber channel_;
  std::string name_;     // the capture file as the pass named it
  bool active_ = false;  // a plain file is open as the channel
  std::unique_ptr<FileWatch> watch_;
  bool changeReported_ = false;
  std::optional<EventLoop::TimerId> checkTimer_;
  bool watchUnavailableTold_ = false;
  TimingFile timingFile_;
  bool timingLostReported_ = false;
  TimingRule rule_;
  std::uint64_t offsetOfByte_ = 0;
  std::optional<ReadTime> byteReadStart_;
  WallClock::time_point currentReadUtc_{};
  std::optional<WallClock::time_point> boundary_;
  std::optional<ArchiveName> lastArchive_;
};

}  // namespace sorvel
