// Fuzz target for the grammars of the files both programs share (the timing
// record, the archive names, the journal's logfmt line): any value written
// and parsed again is the value it was; any input that parses, written
// again, parses to the same value; and no input makes a parser fail.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "formats/archive_name.h"
#include "formats/journal_line.h"
#include "formats/timing_record.h"

namespace {

using namespace sorvel;

void check(bool condition) {
  if (!condition) std::abort();
}

// The first eight bytes of `text` as a number (zeros past its end).
std::uint64_t numberFrom(std::string_view text) {
  unsigned char bytes[8] = {};
  std::memcpy(bytes, text.data(), text.size() < 8 ? text.size() : 8);
  std::uint64_t value = 0;
  for (unsigned char byte : bytes) value = value << 8 | byte;
  return value;
}

// The times the record form holds: the years 0000 to 9999.
constexpr Micros kFirstTime = Micros{-62'167'219'200} * 1'000'000;
constexpr Micros kLastTime = Micros{253'402'300'800} * 1'000'000 - 1;

// The times a clock reading holds (system_clock counts nanoseconds in 64
// bits: about 1678 to 2262): the years 1900 to 2199.
constexpr Micros kFirstClock = Micros{-2'208'988'800} * 1'000'000;
constexpr Micros kLastClock = Micros{7'258'118'400} * 1'000'000 - 1;

Micros timeFrom(std::uint64_t number, Micros first = kFirstTime, Micros last = kLastTime) {
  const auto span = static_cast<std::uint64_t>(last - first) + 1;
  return first + static_cast<Micros>(number % span);
}

WallClock::time_point clockFrom(std::uint64_t number) {
  return WallClock::time_point{std::chrono::microseconds(timeFrom(number, kFirstClock, kLastClock))};
}

void timingRecords(std::string_view text) {
  if (const auto record = parseTimingRecord(text)) {
    const std::string line = timingRecordLine(*record);
    check(parseTimingRecord(std::string_view(line).substr(0, line.size() - 1)) == record);
  }
  const TimingRecord made{numberFrom(text), timeFrom(numberFrom(text.substr(text.size() < 8 ? 0 : 8)))};
  const std::string line = timingRecordLine(made);
  check(parseTimingRecord(std::string_view(line).substr(0, line.size() - 1)) == made);
  check(lastRecordOffset(line) == made.offset);
  const std::optional<std::uint64_t> last = lastRecordOffset(text);
  const std::uint64_t at = made.offset % (text.size() + 1);
  const TimingSplit split = splitTiming(text, at, at + made.offset % 7, text);
  check(split.kept.size() <= text.size());
  (void)last;
}

void archiveNames(std::string_view text) {
  if (const auto file = parseArchiveFile("run.bin", text)) check(archivePartName("run.bin", *file) == text);
  if (const auto path = parseArchivePath(text)) {
    check(archiveFileName(path->base, path->archive) == text);
    check(stampTime(path->archive.stamp).has_value());
  }
  if (!text.empty()) check(compressedNameOfPartial(partialNameOf(text)) == std::string(text));
  // A name made for any second and sequence reads back as that archive.
  const WallClock::time_point when = clockFrom(numberFrom(text));
  std::uint64_t sequence = numberFrom(text.substr(text.size() < 8 ? 0 : 8));
  if (sequence == 0) sequence = 1;
  const ArchiveFile made{ArchiveName{archiveStamp(when), sequence}, static_cast<ArchivePart>(sequence % 4)};
  check(parseArchiveFile("run.bin", archivePartName("run.bin", made)) == made);
  check(stampTime(made.archive.stamp) == std::chrono::floor<std::chrono::seconds>(when));
  const auto path = parseArchivePath(archiveFileName("dir/run.bin", made.archive));
  check(path && path->base == "dir/run.bin" && path->archive == made.archive);
}

// The input cut into fields at its NUL bytes: each piece's first half a key
// (what a key cannot hold dropped), its second half the value.
LogfmtFields fieldsFrom(std::string_view text) {
  LogfmtFields fields;
  while (!text.empty()) {
    const std::size_t cut = text.find('\0');
    const std::string_view piece = text.substr(0, cut);
    text.remove_prefix(cut == std::string_view::npos ? text.size() : cut + 1);
    std::string key;
    for (char c : piece.substr(0, piece.size() / 2)) {
      if (c != ' ' && c != '"' && c != '=') key += c;
    }
    if (key.empty() || fieldValue(fields, key) != nullptr) continue;
    fields.push_back({key, std::string(piece.substr(piece.size() / 2))});
  }
  return fields;
}

void journalLines(std::string_view text) {
  if (const auto fields = parseLogfmt(text)) check(parseLogfmt(formatLogfmt(*fields)) == fields);
  const LogfmtFields made = fieldsFrom(text);
  check(parseLogfmt(formatLogfmt(made)) == made);
  // The journal's time stamp reads back as its millisecond (cut towards
  // 1970, as the journal always has).
  const WallClock::time_point when = clockFrom(numberFrom(text));
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch());
  check(parseInstant(journalTimestamp(when)) == millis.count() * 1000);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  timingRecords(text);
  archiveNames(text);
  journalLines(text);
  return 0;
}
