#include "capture/timing_record.h"

#include <array>
#include <charconv>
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
  const bool due =
      fileStarts_ || !previousRead_ || at - *previousRead_ >= kGap || at - lastRecord_ >= kPeriod;
  previousRead_ = at;
  fileStarts_ = false;
  if (due) lastRecord_ = at;
  return due;
}

std::string timingTimestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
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

namespace {

struct Record {
  std::uint64_t offset = 0;
  std::string_view rest;  // " TIME\n"
};

// Each whole record of a timing text, in order; a torn last one is left out.
template <typename Each>
void eachRecord(std::string_view text, Each each) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return;
    const std::string_view line = text.substr(0, end + 1);
    text.remove_prefix(end + 1);
    Record record;
    const auto [past, ec] = std::from_chars(line.data(), line.data() + line.size(), record.offset);
    if (ec != std::errc() || *past != ' ') continue;
    record.rest = line.substr(static_cast<std::size_t>(past - line.data()));
    each(record);
  }
}

void appendRecord(std::string& out, std::uint64_t offset, std::string_view rest) {
  out += std::to_string(offset);
  out += rest;
}

}  // namespace

TimingSplit splitTiming(std::string_view archived, std::uint64_t at, std::uint64_t archiveLength,
                        std::string_view following) {
  TimingSplit split;
  std::string_view inForce;
  bool startTimed = false;
  eachRecord(archived, [&](const Record& record) {
    if (record.offset < at) {
      appendRecord(split.kept, record.offset, record.rest);
      inForce = record.rest;
      return;
    }
    if (!startTimed && record.offset > at && !inForce.empty()) appendRecord(split.moved, 0, inForce);
    startTimed = true;
    appendRecord(split.moved, record.offset - at, record.rest);
  });
  if (!startTimed && !inForce.empty()) appendRecord(split.moved, 0, inForce);
  const std::uint64_t shift = archiveLength - at;
  eachRecord(following,
             [&](const Record& record) { appendRecord(split.moved, record.offset + shift, record.rest); });
  return split;
}

std::string timingRecord(std::uint64_t offset, std::chrono::system_clock::time_point when) {
  std::string record = std::to_string(offset);
  record += ' ';
  record += timingTimestamp(when);
  record += '\n';
  return record;
}

std::optional<std::uint64_t> lastRecordOffset(std::string_view tail) {
  if (tail.empty() || tail.back() != '\n') {
    // A record cut short at the end: the one before it counts.
    const std::size_t lastEnd = tail.rfind('\n');
    if (lastEnd == std::string_view::npos) return std::nullopt;
    tail = tail.substr(0, lastEnd + 1);
  }
  tail.remove_suffix(1);
  const std::size_t start = tail.rfind('\n');
  const std::string_view record = start == std::string_view::npos ? tail : tail.substr(start + 1);
  const std::size_t space = record.find(' ');
  if (space == 0 || space == std::string_view::npos) return std::nullopt;
  std::uint64_t offset = 0;
  const auto [end, problem] = std::from_chars(record.data(), record.data() + space, offset);
  if (problem != std::errc() || end != record.data() + space) return std::nullopt;
  return offset;
}

}  // namespace sorvel
