#pragma once
// The timing file beside a capture: when a record is due, a pure rule on the
// times of the reads from the line, so it is tested on a fake clock.  The
// record's text is formats/timing_record.h's.

#include <chrono>
#include <cstdint>
#include <optional>

#include "formats/timing_record.h"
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

}  // namespace sorvel
