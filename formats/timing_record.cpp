/*
 * Writes timing records, parses them back and rearranges whole timing texts. One line is parsed
 * strictly, offset and time both, while the two functions that take longer texts read only the
 * offset and treat whatever follows it as opaque text. A split therefore rewrites offsets and
 * copies each time exactly as it was written. Offsets are read by one shared digit parser, and
 * times are left to the UTC time functions.
 */
#include "formats/timing_record.h"

namespace sorvel {

namespace {

struct Record {
  std::uint64_t offset = 0;
  std::string_view rest;  // " TIME\n", kept as it was written
};

// Each whole record of a timing text, in order; a torn last one is left out.
template <typename Each>
void eachRecord(std::string_view text, Each each) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // Text after the last line end is a record still being written or cut short, so the walk stops
    // there.
    if (end == std::string_view::npos) return;
    const std::string_view line = text.substr(0, end + 1);
    text.remove_prefix(end + 1);
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const std::optional<std::uint64_t> offset = parseOffset(line.substr(0, space));
    if (!offset) continue;
    each(Record{*offset, line.substr(space)});
  }
}

void appendRecord(std::string& out, std::uint64_t offset, std::string_view rest) {
  out += std::to_string(offset);
  out += rest;
}

}  // namespace

std::optional<std::uint64_t> parseOffset(std::string_view digits) {
  // 20 digits hold every 64-bit offset; an empty or longer one is no offset.
  constexpr std::size_t kLongestOffset = 20;
  if (digits.empty() || digits.size() > kLongestOffset) return std::nullopt;
  std::uint64_t offset = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, as unsigned overflow would wrap unnoticed. After
    // 1844674407370955161 a digit 5 still fits, giving the 64-bit maximum; a digit 6 lowers the
    // limit to 1844674407370955160 and is refused.
    if (offset > (UINT64_MAX - digit) / 10) return std::nullopt;
    offset = offset * 10 + digit;
  }
  return offset;
}

std::string timingTimestamp(std::chrono::system_clock::time_point when) {
  return formatRecordTime(microsOf(when));
}

std::string timingRecordLine(const TimingRecord& record) {
  std::string line = std::to_string(record.offset);
  line += ' ';
  line += formatRecordTime(record.time);
  line += '\n';
  return line;
}

std::string timingRecord(std::uint64_t offset, std::chrono::system_clock::time_point when) {
  return timingRecordLine(TimingRecord{offset, microsOf(when)});
}

std::optional<TimingRecord> parseTimingRecord(std::string_view line) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::optional<std::uint64_t> offset = parseOffset(line.substr(0, space));
  if (!offset) return std::nullopt;
  const std::optional<Micros> time = parseRecordTime(line.substr(space + 1));
  if (!time) return std::nullopt;
  return TimingRecord{*offset, *time};
}

TimingSplit splitTiming(std::string_view archived, std::uint64_t at, std::uint64_t archiveLength,
                        std::string_view following) {
  TimingSplit split;
  std::string_view inForce;
  bool startTimed = false;
  eachRecord(archived, [&](const Record& record) {
    // With `at` 150 and records at 0, 100 and 300, the first two are kept and 300 moves as 150.
    if (record.offset < at) {
      appendRecord(split.kept, record.offset, record.rest);
      inForce = record.rest;
      return;
    }
    // The first moved byte needs a time of its own, so the last kept record's time is repeated at
    // offset 0, unless a record lies exactly at `at`.
    if (!startTimed && record.offset > at && !inForce.empty()) appendRecord(split.moved, 0, inForce);
    startTimed = true;
    appendRecord(split.moved, record.offset - at, record.rest);
  });
  // No record lay at or past `at`, so the callback never wrote the opening one.
  if (!startTimed && !inForce.empty()) appendRecord(split.moved, 0, inForce);
  // `at` must not exceed `archiveLength`, or this unsigned difference wraps.
  const std::uint64_t shift = archiveLength - at;
  eachRecord(following,
             [&](const Record& record) { appendRecord(split.moved, record.offset + shift, record.rest); });
  return split;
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
  // Without an earlier line end the whole tail counts as the record, so a tail starting inside
  // "1234 ..." can give 34.
  const std::string_view record = start == std::string_view::npos ? tail : tail.substr(start + 1);
  const std::size_t space = record.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  return parseOffset(record.substr(0, space));
}

}  // namespace sorvel
