/*
 * Decides for each written byte whether a record is due, and formats the record's text. The
 * decision rests on times kept from earlier calls, so recordFor must see the bytes in the order
 * they are written.
 */
#include "capture/timing_record.h"

#include <array>
#include <cstdio>
#include <ctime>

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

std::string timingTimestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // floor rounds down before the epoch too: -1 microsecond becomes second -1 and fraction 999999,
  // never a negative fraction.
  const auto micros = floor<microseconds>(when).time_since_epoch();
  const auto seconds = floor<std::chrono::seconds>(micros);
  const auto whole = static_cast<std::time_t>(seconds.count());
  const auto fraction = static_cast<long>((micros - seconds).count());
  std::tm utc{};
  ::gmtime_r(&whole, &utc);
  std::array<char, 96> text{};
  std::snprintf(text.data(), text.size(), "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
  return text.data();
}

std::string timingRecord(std::uint64_t offset, std::chrono::system_clock::time_point when) {
  std::string record = std::to_string(offset);
  record += ' ';
  record += timingTimestamp(when);
  record += '\n';
  return record;
}

}  // namespace sorvel
