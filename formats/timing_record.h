#pragma once
// The timing file's record, "OFFSET TIME\n": the capture file's byte offset
// and the UTC time that byte came off the line, in microseconds.  Its writer
// (the capture program) and its readers (sorvel-show, the rotation's split
// of a timing text) share this one grammar.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "formats/utc_time.h"

namespace sorvel {

struct TimingRecord {
  std::uint64_t offset = 0;
  Micros time = 0;
  bool operator==(const TimingRecord&) const = default;
};

// "2026-12-25T10:00:00.123456Z": UTC, always six digits of microseconds.
std::string timingTimestamp(std::chrono::system_clock::time_point when);

// One record with its new line.
std::string timingRecordLine(const TimingRecord& record);
std::string timingRecord(std::uint64_t offset, std::chrono::system_clock::time_point when);

// A byte offset as the record (and sorvel-show's cursor) writes it: decimal
// digits only, at most 20, within 64 bits.
std::optional<std::uint64_t> parseOffset(std::string_view digits);

// One line without its LF: a decimal offset (at most 20 digits, within 64
// bits), one space, a record time; nullopt for anything else.
std::optional<TimingRecord> parseTimingRecord(std::string_view line);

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
