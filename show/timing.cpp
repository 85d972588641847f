#include "show/timing.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace sorvel::show {

namespace {

constexpr Micros kMicrosPerSecond = 1'000'000;
constexpr Micros kSecondsPerDay = 86'400;

// Days from 1970-01-01 to a proleptic Gregorian date.
constexpr std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<unsigned>(year - era * 400);
  const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

constexpr CivilDate civilFromDays(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
  const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned shiftedMonth = (5 * dayOfYear + 2) / 153;
  const unsigned day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
  const unsigned month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
  return {static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

constexpr bool isLeapYear(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

constexpr unsigned daysInMonth(std::int64_t year, unsigned month) {
  constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// The value of `count` decimal digits at `text`, or nullopt.
std::optional<unsigned> digits(std::string_view text, std::size_t at, std::size_t count) {
  unsigned value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return value;
}

// Where each field of `YYYY-MM-DDTHH:MM:SS` lies, and the separators between.
constexpr std::size_t kSecondsLength = 19;
constexpr std::array<std::pair<std::size_t, char>, 5> kSeparators = {
    {{4, '-'}, {7, '-'}, {10, 'T'}, {13, ':'}, {16, ':'}}};

// `YYYY-MM-DDTHH:MM:SS`, then a fraction of exactly `fractionDigits` digits
// after a '.' (none when 0), then 'Z'.
std::optional<Micros> parseUtc(std::string_view text, std::size_t fractionDigits) {
  const std::size_t fractionLength = fractionDigits == 0 ? 0 : fractionDigits + 1;
  if (text.size() != kSecondsLength + fractionLength + 1 || text.back() != 'Z') return std::nullopt;
  for (auto [at, separator] : kSeparators) {
    if (text[at] != separator) return std::nullopt;
  }
  auto year = digits(text, 0, 4);
  auto month = digits(text, 5, 2);
  auto day = digits(text, 8, 2);
  auto hour = digits(text, 11, 2);
  auto minute = digits(text, 14, 2);
  auto second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > daysInMonth(*year, *month)) return std::nullopt;
  if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  Micros fraction = 0;
  if (fractionDigits > 0) {
    if (text[kSecondsLength] != '.') return std::nullopt;
    auto value = digits(text, kSecondsLength + 1, fractionDigits);
    if (!value) return std::nullopt;
    fraction = *value;
    for (std::size_t i = fractionDigits; i < 6; ++i) fraction *= 10;
  }
  const Micros ofDay = Micros{*hour} * 3600 + Micros{*minute} * 60 + Micros{*second};
  const Micros seconds = daysFromCivil(*year, *month, *day) * kSecondsPerDay + ofDay;
  return seconds * kMicrosPerSecond + fraction;
}

void appendDigits(std::string& out, std::int64_t value, int width) {
  char buffer[24];
  int at = static_cast<int>(sizeof buffer);
  for (int i = 0; i < width || value > 0; ++i) {
    buffer[--at] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buffer + at, sizeof buffer - static_cast<std::size_t>(at));
}

}  // namespace

std::optional<Micros> parseRecordTime(std::string_view text) { return parseUtc(text, 6); }

namespace {

// UTC written as an offset: the times shown and recorded are all UTC, so
// another offset is refused rather than taken for a local time.
constexpr std::string_view kUtcOffset = "+00:00";

constexpr std::size_t kDateLength = 10;

std::string formatUtc(Micros time, int fractionDigits) {
  // Floor division, so that a time before 1970 falls in the right second.
  Micros seconds = time / kMicrosPerSecond;
  Micros fraction = time % kMicrosPerSecond;
  if (fraction < 0) {
    fraction += kMicrosPerSecond;
    --seconds;
  }
  std::int64_t days = seconds / kSecondsPerDay;
  std::int64_t ofDay = seconds % kSecondsPerDay;
  if (ofDay < 0) {
    ofDay += kSecondsPerDay;
    --days;
  }
  const CivilDate date = civilFromDays(days);
  std::string out;
  out.reserve(32);
  appendDigits(out, date.year, 4);
  out += '-';
  appendDigits(out, date.month, 2);
  out += '-';
  appendDigits(out, date.day, 2);
  out += 'T';
  appendDigits(out, ofDay / 3600, 2);
  out += ':';
  appendDigits(out, ofDay / 60 % 60, 2);
  out += ':';
  appendDigits(out, ofDay % 60, 2);
  out += '.';
  appendDigits(out, fractionDigits == 3 ? fraction / 1000 : fraction, fractionDigits);
  out += 'Z';
  return out;
}

}  // namespace

std::optional<Micros> parseInstant(std::string_view text) {
  if (text.size() == kDateLength) {
    std::string midnight(text);
    midnight += "T00:00:00Z";
    return parseUtc(midnight, 0);
  }
  std::string utc(text);
  if (text.ends_with(kUtcOffset)) utc = std::string(text.substr(0, text.size() - kUtcOffset.size())) + 'Z';
  for (std::size_t fraction : {0, 3, 6}) {
    if (auto time = parseUtc(utc, fraction)) return time;
  }
  return std::nullopt;
}

std::string formatMillis(Micros time) { return formatUtc(time, 3); }

std::string formatRecordTime(Micros time) { return formatUtc(time, 6); }

std::optional<TimingRecord> parseRecord(std::string_view line) {
  const std::size_t space = line.find(' ');
  // 20 digits hold every 64-bit offset; an empty or longer one is no record.
  if (space == 0 || space == std::string_view::npos || space > 20) return std::nullopt;
  std::uint64_t offset = 0;
  for (char c : line.substr(0, space)) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (offset > (UINT64_MAX - digit) / 10) return std::nullopt;
    offset = offset * 10 + digit;
  }
  auto time = parseRecordTime(line.substr(space + 1));
  if (!time) return std::nullopt;
  return TimingRecord{offset, *time};
}

TimingIndex::TimingIndex(std::string_view text)
    : TimingIndex(std::make_shared<StringSource>(std::string(text))) {}

TimingIndex::TimingIndex(std::shared_ptr<ByteSource> source) : source_(std::move(source)) {
  // The last LF, looked for from the end one block at a time.
  end_ = source_->size();
  for (std::uint64_t block = end_ == 0 ? 0 : (end_ - 1) / kBlock + 1; block-- > 0;) {
    if (!loadBlock(block)) break;
    const std::size_t within =
        static_cast<std::size_t>(std::min<std::uint64_t>(block_.size(), end_ - block * kBlock));
    const std::size_t lf = std::string_view(block_.data(), within).rfind('\n');
    if (lf != std::string_view::npos) {
      end_ = block * kBlock + lf + 1;
      return;
    }
  }
  end_ = 0;
}

bool TimingIndex::loadBlock(std::uint64_t block) const {
  if (block == blockNumber_) return !block_.empty();
  block_.resize(kBlock);
  std::size_t filled = 0;
  while (filled < kBlock) {
    const ssize_t n = source_->readAt(block_.data() + filled, kBlock - filled, block * kBlock + filled);
    if (n < 0) readError_ = errno;
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  block_.resize(filled);
  blockNumber_ = block;
  return filled > 0;
}

std::uint64_t TimingIndex::findLf(std::uint64_t from) const {
  for (std::uint64_t at = from; at < end_;) {
    const std::uint64_t block = at / kBlock;
    if (!loadBlock(block) || at - block * kBlock >= block_.size()) {
      cutShort_ = true;
      return end_;
    }
    const auto within = static_cast<std::size_t>(at - block * kBlock);
    const std::size_t lf = block_.find('\n', within);
    if (lf != std::string::npos) return std::min(block * kBlock + lf, end_);
    at = block * kBlock + block_.size();
  }
  return end_;
}

std::string TimingIndex::textOf(std::uint64_t begin, std::uint64_t end) const {
  std::string text;
  for (std::uint64_t at = begin; at < end;) {
    const std::uint64_t block = at / kBlock;
    if (!loadBlock(block)) break;
    const auto within = static_cast<std::size_t>(at - block * kBlock);
    if (within >= block_.size()) break;
    const std::size_t count =
        static_cast<std::size_t>(std::min<std::uint64_t>(block_.size() - within, end - at));
    text.append(block_, within, count);
    at += count;
  }
  return text;
}

std::uint64_t TimingIndex::lineStartAtOrAfter(std::uint64_t position) const {
  if (position == 0) return 0;
  const std::uint64_t lf = findLf(position - 1);
  return lf >= end_ ? end_ : lf + 1;
}

std::optional<FoundRecord> TimingIndex::firstFrom(std::uint64_t position) const {
  // A record is a few dozen characters: a longer line is none, unread.
  constexpr std::uint64_t kLongestRecord = 64;
  for (std::uint64_t start = lineStartAtOrAfter(position); start < end_;) {
    const std::uint64_t lf = findLf(start);
    if (lf >= end_) return std::nullopt;  // the text ends here now
    if (lf - start <= kLongestRecord) {
      if (auto record = parseRecord(textOf(start, lf))) return FoundRecord{*record, start, lf + 1};
    }
    start = lf + 1;
  }
  return std::nullopt;
}

std::optional<FoundRecord> TimingIndex::firstReaching(Micros time, std::uint64_t from) const {
  // The smallest position whose first record reaches the time (or which has
  // no record left): the record of a line is found from every position
  // inside the line before it.
  std::uint64_t low = from;
  std::uint64_t high = end_;
  while (low < high) {
    const std::uint64_t middle = low + (high - low) / 2;
    auto found = firstFrom(middle);
    if (!found || found->record.time >= time) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  return firstFrom(low);
}

std::optional<TimingRecord> IndexRecords::peek() const {
  if (!next_) return std::nullopt;
  return next_->record;
}

void IndexRecords::pop() {
  if (next_) next_ = index_.next(*next_);
}

std::optional<TimingRecord> QueuedRecords::peek() const {
  if (queue_.empty()) return std::nullopt;
  return queue_.front();
}

}  // namespace sorvel::show
