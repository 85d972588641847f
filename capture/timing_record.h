#pragma once
// The timing file beside a capture: when a record is due (a pure rule on the
// times of the reads from the line, so it is tested on a fake clock) and the
// text of one record, "OFFSET TIME\n", the capture file's byte offset and the
// UTC time that byte came off the line, in microseconds.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace sorvel {

class TimingRule {
 public:
  // A read this long after the one before it starts a record.
  static constexpr Duration kGap = std::chrono::milliseconds(2);
  // While bytes keep coming, the first read this long after the last record
  // starts one.
  static constexpr Duration kPeriod = std::chrono::milliseconds(100);

  // A pass or a new capture file begins: its first byte gets a record.
  void startFile() { fileStarts_ = true; }

  // One byte is written: `readStart` is its read's time when it was the first
  // byte of a read from the line.  True when it gets a record; at most one
  // per read, since only a read's first byte or a file's first byte can.
  bool recordFor(std::optional<TimePoint> readStart);

 private:
  bool fileStarts_ = true;
  std::optional<TimePoint> previousRead_;
  TimePoint lastRecord_{};
};

// "2026-12-25T10:00:00.123456Z": UTC, always six digits of microseconds.
std::string timingTimestamp(std::chrono::system_clock::time_point when);

// One record with its new line.
std::string timingRecord(std::uint64_t offset, std::chrono::system_clock::time_point when);

// The offset of the last whole record in `tail`, the end of a timing file;
// none when it holds no whole record.
std::optional<std::uint64_t> lastRecordOffset(std::string_view tail);

// The timing texts when the bytes of an archive from `at` on move to the
// start of a new capture file, ahead of the `archiveLength`.. bytes that
// followed them (timed by `following`): the archive keeps its records before
// `at`; the new file gets the one in force at `at` as its offset 0, the later
// ones shifted down by `at`, then `following`'s shifted up by what moved.
struct TimingSplit {
  std::string kept;
  std::string moved;
};
TimingSplit splitTiming(std::string_view archived, std::uint64_t at, std::uint64_t archiveLength,
                        std::string_view following);

}  // namespace sorvel
