/*
 * Converts between UTC text and microseconds since 1970, and finds records, each a byte offset and
 * a time, in the text of a timing file. Parsing is strict: text that departs from the expected
 * form gives nullopt, and a line refused this way is passed over by the search. TimingIndex keeps
 * only complete lines and bisects over byte positions in the text, so no table of lines is built.
 * IndexRecords and QueuedRecords then hand out records one at a time, from such an index or from a
 * queue.
 */
#include "show/timing.h"

#include <array>
#include <cstring>

namespace sorvel::show {

namespace {

constexpr Micros kMicrosPerSecond = 1'000'000;
constexpr Micros kSecondsPerDay = 86'400;

// Days from 1970-01-01 to a proleptic Gregorian date.
constexpr std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  // Years are counted from March, so that a leap day is the last day of its year; January and
  // February belong to the year before.
  year -= month <= 2 ? 1 : 0;
  // Division truncates towards zero, so a negative year is shifted first to get the floor: -1
  // gives era -1, not 0.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<unsigned>(year - era * 400);
  // The fraction 153/5 yields the uneven month lengths from March on. For 25 December, (153 * 9 +
  // 2) / 5 = 275, and 275 + 25 - 1 = 299 days after 1 March.
  const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of daysFromCivil, through the same eras and years from March.
constexpr CivilDate civilFromDays(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
  // Takes out the leap days before dividing by 365. Without this the last day of an era, 146096,
  // would give year 400 instead of 399.
  const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned shiftedMonth = (5 * dayOfYear + 2) / 153;
  const unsigned day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
  const unsigned month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
  return {static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

constexpr bool isLeapYear(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must already be known to be 1 to 12, since it indexes the table.
constexpr unsigned daysInMonth(std::int64_t year, unsigned month) {
  constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// The value of `count` decimal digits at `text`, or nullopt.
std::optional<unsigned> digits(std::string_view text, std::size_t at, std::size_t count) {
  // The caller has checked that the text reaches at + count. At most 6 digits are asked for, so
  // the value cannot overflow.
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
  // The exact length makes all the indexing below valid: 20 characters for whole seconds, 24 with
  // milliseconds, 27 with microseconds.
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
  // The month is tested before daysInMonth is called with it.
  if (*month < 1 || *month > 12 || *day < 1 || *day > daysInMonth(*year, *month)) return std::nullopt;
  if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  Micros fraction = 0;
  if (fractionDigits > 0) {
    if (text[kSecondsLength] != '.') return std::nullopt;
    auto value = digits(text, kSecondsLength + 1, fractionDigits);
    if (!value) return std::nullopt;
    fraction = *value;
    // Scales the fraction to microseconds: 3 digits "123" are multiplied by 10 three times, giving
    // 123000.
    for (std::size_t i = fractionDigits; i < 6; ++i) fraction *= 10;
  }
  const Micros ofDay = Micros{*hour} * 3600 + Micros{*minute} * 60 + Micros{*second};
  const Micros seconds = daysFromCivil(*year, *month, *day) * kSecondsPerDay + ofDay;
  // The fraction counts forwards before 1970 too: 23:59:59.5 on 1969-12-31 is -1000000 + 500000 =
  // -500000.
  return seconds * kMicrosPerSecond + fraction;
}

// Fills the buffer from its end, with zeros up to the width; a longer value is not cut. The value
// must not be negative, as its remainders would not be digits.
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

std::optional<Micros> parseInstant(std::string_view text) {
  if (auto whole = parseUtc(text, 0)) return whole;
  return parseUtc(text, 3);
}

std::string formatMillis(Micros time) {
  // Floor division, so that a time before 1970 falls in the right second.
  Micros seconds = time / kMicrosPerSecond;
  Micros fraction = time % kMicrosPerSecond;
  if (fraction < 0) {
    fraction += kMicrosPerSecond;
    --seconds;
  }
  std::int64_t days = seconds / kSecondsPerDay;
  std::int64_t ofDay = seconds % kSecondsPerDay;
  // For a time of -1, the seconds are now -1 with a fraction of 999999; this step makes that day
  // -1 and second 86399, so 1969-12-31T23:59:59.999Z is shown.
  if (ofDay < 0) {
    ofDay += kSecondsPerDay;
    --days;
  }
  const CivilDate date = civilFromDays(days);
  std::string out;
  out.reserve(kMillisWidth);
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
  appendDigits(out, fraction / 1000, 3);
  out += 'Z';
  return out;
}

std::optional<TimingRecord> parseRecord(std::string_view line) {
  const std::size_t space = line.find(' ');
  // 20 digits hold every 64-bit offset; an empty or longer one is no record.
  if (space == 0 || space == std::string_view::npos || space > 20) return std::nullopt;
  std::uint64_t offset = 0;
  for (char c : line.substr(0, space)) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, which could wrap. After 1844674407370955161 a digit 5 still
    // fits, but a 6 does not.
    if (offset > (UINT64_MAX - digit) / 10) return std::nullopt;
    offset = offset * 10 + digit;
  }
  // All that follows the first space must be the time, so a second space or a CR at the end makes
  // the line no record.
  auto time = parseRecordTime(line.substr(space + 1));
  if (!time) return std::nullopt;
  return TimingRecord{offset, *time};
}

TimingIndex::TimingIndex(std::string_view text) {
  const std::size_t lastLf = text.rfind('\n');
  text_ = lastLf == std::string_view::npos ? std::string_view() : text.substr(0, lastLf + 1);
}

std::size_t TimingIndex::lineStartAtOrAfter(std::size_t position) const {
  if (position == 0) return 0;
  // Searching from one byte earlier keeps a position that already is a line start: its own LF is
  // the one just before it.
  const std::size_t lf = text_.find('\n', position - 1);
  return lf == std::string_view::npos ? text_.size() : lf + 1;
}

std::optional<FoundRecord> TimingIndex::firstFrom(std::size_t position) const {
  for (std::size_t start = lineStartAtOrAfter(position); start < text_.size();) {
    const std::size_t lf = text_.find('\n', start);  // found: the text ends in LF
    if (auto record = parseRecord(text_.substr(start, lf - start)))
      return FoundRecord{*record, start, lf + 1};
    start = lf + 1;
  }
  return std::nullopt;
}

// Relies on times that do not go back for the first match overall. `from` should be a line start,
// as a line entered in its middle is passed over.
std::optional<FoundRecord> TimingIndex::firstReaching(Micros time, std::size_t from) const {
  // The smallest position whose first record reaches the time (or which has
  // no record left): the record of a line is found from every position
  // inside the line before it.
  std::size_t low = from;
  std::size_t high = text_.size();
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    auto found = firstFrom(middle);
    // No record left counts as reaching, which moves the search back towards the records. With two
    // 30-byte lines at times 10 and 20 and 15 sought, high falls from 60 to 1, position 0 is too
    // early, and firstFrom(1) finds the second line.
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
  // With no record left this does nothing, and peek goes on returning nullopt.
  if (next_) next_ = index_.next(*next_);
}

std::optional<TimingRecord> QueuedRecords::peek() const {
  if (queue_.empty()) return std::nullopt;
  return queue_.front();
}

}  // namespace sorvel::show
