#pragma once
// The capture file (channel 2) and what goes with it: the run of received
// bytes gathered and handed to the file in one write (a write(2) per byte
// would cost several cores for a rack of lines), the timing file beside it,
// its rotation by size or by the clock into archives of exact size, the
// marks its lines are matched against and the new file a --rotate-on mark
// starts, and capture going on at its name in a new file when the file is
// renamed or deleted under the program; with --compress the closed archives
// are compressed by a thread of their own, and the limits of --keep,
// --keep-size and --keep-age remove the oldest of the program's own
// archives (never another file).  Every step here runs in a step of the
// main line or of the reception handler; a failure of the capture file is
// raised as any other, a failure of the timing file only goes into the
// journal.  The run, the marks and the file's own watch are in
// capture_files.cpp, the timing file in capture_files_timing.cpp, rotation,
// limits and compression in capture_files_rotation.cpp.

#include <array>
#include <cstddef>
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
    // The run's inotify instance, for the watch on the capture file.
    InotifyHub& watches;
    Journal* journal = nullptr;  // none when null
    // The pass under way, for the journal's error lines.
    std::function<std::uint64_t()> pass = [] { return std::uint64_t{0}; };
    // The UTC clock of rotation names, the clock rules' boundaries and the
    // archives' age.
    std::function<WallClock::time_point()> wallNow = [] { return WallClock::now(); };
    // Hands bytes to the capture channel with one write: false when the end
    // gave a waiting write up.  `taken` is set to the bytes the channel took,
    // also when it raises or the end is thrown through it.
    std::function<bool(std::string_view bytes, std::size_t& taken)> write;
  };
  // The most bytes a run gathers before it is written all the same: a
  // 10 ms chunk of a 4 Mbit/s line is 4000 bytes.
  static constexpr std::size_t kRunCapacity = 16384;
  CaptureFiles(Parts parts, CaptureFileOptions options, ChannelNumber channel);
  ~CaptureFiles();
  CaptureFiles(const CaptureFiles&) = delete;
  CaptureFiles& operator=(const CaptureFiles&) = delete;

  // Right after a pass opened the channel as `name`: the file is watched, its
  // timing file opened, and a file already as large as the rotation's size
  // is rotated before its first new byte.
  void opened(const std::string& name);
  // Before a received byte joins the run.  `readStart` is its read's when
  // the byte was that read's first.  The run is written first wherever the
  // file changes under it (a rename or deletion seen, the clock's boundary)
  // and where a second timing record would wait; only a run's first byte, a
  // read's first byte and a seen change cost more than a test.
  void beforeByte(const std::optional<ReadTime>& readStart) {
    if (runLength_ == 0 || readStart || changeReported_) beforeNotableByte(readStart);
  }
  // The bytes of one read (after beforeByte for the first) join the run;
  // `added` counts those in it, also when a write on the way raises or the
  // end is thrown through it.  A run that holds the rotation's size or its
  // capacity is written on the way, so that an archive holds exactly the
  // size; a new file begun inside the read gets its first byte's record.
  void addBytes(std::string_view bytes, std::size_t& added);
  // The one point where the run reaches the file, the one hook of the byte
  // path: one write of every byte gathered, then its timing record, the
  // marks of the lines the bytes end (journaled, and a --rotate-on mark's
  // new file), and the rotation once the file holds the rotation's size.  Before every raise out of the
  // reception handler and before it returns to the loop, so that no byte waits across a sleep. A failing
  // write drops the run (the restart drops the ring too); a write the end gave up keeps the rest for the
  // end's writing.
  void flushRun();
  // Room beyond the capacity, for the end's bytes in flight.
  // As much as the line's read-ahead holds: a read is taken in one chunk.
  static constexpr std::size_t kHeldRoom = std::size_t{16} * 1024;
  // For the end: bytes read and not yet in the run join it (there is always
  // room for kHeldRoom), and the run's bytes not written yet, which the end
  // writes without waiting, before the ring's.
  void addHeldBytes(std::string_view bytes) noexcept;
  std::string_view runRest() const { return {run_.data(), runLength_}; }
  // The end wrote or dropped the rest: the run is done with (its timing
  // record is written when its byte reached the file).
  void endRun() noexcept;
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
  void setAsideStaleTiming();
  void followTimingFile() noexcept;
  std::optional<std::string> newestArchiveWithoutTiming(std::uint64_t lastOffset) const;
  void timingLost(int err) noexcept;
  void reportTimingLost(int err) noexcept;
  void beforeNotableByte(const std::optional<ReadTime>& readStart);
  void dropWritten(std::size_t taken) noexcept;
  void noteTimingRecord(const std::optional<ReadTime>& readStart);
  void writePendingTimingRecord() noexcept;
  void clearRun() noexcept;
  void updateRunRoom();
  std::uint64_t fileLength();
  void lengthFromTheFile();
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
  std::string timingPath() const { return timingNameOf(name_); }
  static std::string timingPathOf(const std::string& capture) { return timingNameOf(capture); }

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
  // The record of a byte in the run, written once the byte is in the file.
  struct PendingRecord {
    std::uint64_t offset;
    WallClock::time_point utc;
  };
  std::optional<PendingRecord> pendingRecord_;
  WallClock::time_point currentReadUtc_{};
  // Not zero-filled: only the pages the bytes reach become the process's
  // memory (a 9600 bit/s line's runs touch one).
  std::array<char, kRunCapacity + kHeldRoom> run_;
  std::size_t runLength_ = 0;
  // Bytes the run may still take before it must be written.
  std::size_t runRoom_ = kRunCapacity;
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
