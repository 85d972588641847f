#pragma once
// What the program does around the capture file (channel 2) beyond writing
// its bytes: the timing file beside it, its rotation by size or by the clock
// into archives of exact size, the marks its lines are matched against and
// the new file a --rotate-on mark starts, and capture going on at its name
// in a new file when the file is renamed or deleted under the program; with
// --compress the closed archives are compressed by a thread of their own,
// and the limits of --keep, --keep-size and --keep-age remove the oldest of
// the program's own archives (never another file).  Every step here
// runs in a step of the main line or of the reception handler; a failure of
// the capture file is raised as any other, a failure of the timing file
// only goes into the journal.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture/archive_compressor.h"
#include "capture/capture_file_options.h"
#include "capture/journal.h"
#include "capture/marks.h"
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
    // The pass under way, for the journal's error lines.
    std::function<std::uint64_t()> pass = [] { return std::uint64_t{0}; };
    // The UTC clock of rotation names, the clock rules' boundaries and the
    // archives' age.
    std::function<WallClock::time_point()> wallNow = [] { return WallClock::now(); };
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
  // After each write of received bytes to the capture file, the one hook of
  // the byte path: the timing record, the marks of the lines the bytes end
  // (journaled, and a --rotate-on mark's new file), and the rotation once
  // the file holds the rotation's size.  The bytes are in the file already.
  void afterWrite(std::string_view bytes);
  // The capture stops (a failed pass, the end): an open line is matched as
  // it is and journaled.
  void endLine() noexcept;
  // The end wrote held bytes to the file past `from`: their lines are
  // matched too (read back from the file).
  void markWrittenSince(std::uint64_t from) noexcept;
  // The bytes the capture target holds (written through the channel).
  std::uint64_t captureLength();
  // Every mark's name and its matches so far, in the order given.
  std::vector<std::pair<std::string, std::uint64_t>> markCounts() const;
  // From the idle loop: a rename or deletion the watch reported is acted on
  // at once, not only at the next byte, and a clock boundary whose alarm
  // rang rotates a file that holds bytes.
  void followMovedFile();
  // Rotates the capture file now if it holds bytes, journalled with
  // `reason` (size, daily, hourly, or the caller's own); in a step.
  void rotateNow(std::string_view reason);
  // The program's own archives' bytes on disk, all their files together.
  std::uint64_t archiveBytes() const;
  // After the channel closed: the timing file is committed and closed, and
  // an open line ends.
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
  void rotate(std::string_view reason);
  // The steps every rotation shares: the file committed and renamed to its
  // archive with its timing file; returns the archive's path, or none when
  // the folder refuses the rename for good (capture goes on in NAME).
  std::optional<std::string> archiveCurrentFile();
  std::string renameToArchive();
  void rotationBlocked(int err);
  // After a rotation: the limits, and a scan for the compression thread.
  void archivesChanged();
  void expireArchives();
  void startCompression();
  void onCompressed(const ArchiveCompressor::Report& report) const;
  void scheduleBoundary();
  void sizeRotationDue(ChannelEntry& entry);
  void closeFileSide() noexcept;
  void markBytes(std::string_view bytes, std::uint64_t offset);
  void journalMarks(std::vector<MarkMatch>& matches, bool mayRotate);
  bool rotatesOn(std::size_t mark) const;
  // A --rotate-on line at `start` in `place.file`: the new file starts with
  // it.  `later` are matches after it, moved along with their bytes.
  void rotateAtLine(const LinePlace& line, const std::string& mark, std::vector<MarkMatch>& matches);
  // The archive's length before the cut, or nullopt when there was none to cut.
  std::optional<std::uint64_t> moveLineOutOfArchive(const std::string& archive, std::uint64_t start,
                                                    const std::string& mark);
  void cutTiming(const std::string& archive, std::uint64_t start, std::uint64_t archiveLength) noexcept;
  // With --rotate-on and --compress: the newest archive stays plain while a
  // line that began in it is open, since its mark may still cut it.
  void keepOpenLinesArchivePlain();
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
  WallClock::time_point periodStart_{};  // of the clock rules: the period the file holds
  std::optional<EventLoop::TimerId> boundaryAlarm_;
  bool boundaryRang_ = false;
  std::optional<ArchiveName> lastArchive_;
  std::string lastArchivePath_;
  LineMarker marker_;
  std::vector<bool> rotatesOn_;  // per mark: --rotate-on names it
  std::vector<MarkMatch> matches_;
  // The file (capture file or archive) that a --rotate-on line began: a
  // match in its first 64 KiB is the same boot's (a banner printed twice).
  std::string bootFile_;
  // A rename that cannot succeed (EACCES, EPERM: a folder the program may
  // not change): capture goes on in NAME, the next rotation is tried at
  // this length, and the failure was journalled once.
  std::optional<std::uint64_t> retryRotationAt_;
  bool startDone_ = false;  // the start's expiry and scan
  std::unique_ptr<ArchiveCompressor> compressor_;
  bool compressorFailedTold_ = false;
};

}  // namespace sorvel
