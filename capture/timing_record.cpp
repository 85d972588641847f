#include "capture/timing_record.h"

namespace sorvel {

bool TimingRule::recordFor(std::optional<TimePoint> readStart) {
  if (!readStart) {
    // A byte in the middle of a read: only a new file's first byte counts,
    // and its record is that read's.
    if (!fileStarts_) return false;
    fileStarts_ = false;
    if (previousRead_) lastRecord_ = *previousRead_;
    return true;
  }
  const TimePoint at = *readStart;
  // Worked out before previousRead_ is overwritten; afterwards the gap would be zero for every
  // read.
  const bool due =
      fileStarts_ || !previousRead_ || at - *previousRead_ >= kGap || at - lastRecord_ >= kPeriod;
  previousRead_ = at;
  fileStarts_ = false;
  if (due) lastRecord_ = at;
  return due;
}

}  // namespace sorvel
