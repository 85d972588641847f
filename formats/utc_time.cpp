/*
 * Converts between microsecond counts since 1970 and UTC text, using its own calendar arithmetic
 * and no time zone or locale. Reading goes through one strict parser that checks length,
 * separators, digits and ranges before it computes a day number. Writing splits the count into
 * calendar fields and appends them as padded digits. Both directions round toward the past, so
 * instants before 1970 keep a fraction that counts forward within their second.
 */
#include "formats/utc_time.h"

#include <array>
#include <utility>

namespace sorvel {

namespace {

constexpr Micros kMicrosPerSecond = 1'000'000;
constexpr Micros kSecondsPerDay = 86'400;

// Days from 1970-01-01 to a proleptic Gregorian date.
constexpr std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  // Years are counted from March, which puts the leap day at the end, where it shifts no other
  // month.
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<unsigned>(year - era * 400);
  // Gives the days before each month counted from March: 0 for March, 31 for April, 61 for May.
  const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // A 400-year era has 146097 days, and 719468 is the day number of 1970-01-01 counted from
  // 0000-03-01. That date has era 4 and day of era 135080, and 584388 + 135080 - 719468 is 0.
  return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of daysFromCivil, through the same eras and March-based years.
constexpr CivilDate civilFromDays(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
  // Takes out the leap days so that dividing by 365 gives the year. The last term matters on an
  // era's final day: 146096 - 100 + 4 - 1 is 145999, still year 399, where 146000 would give 400.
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
  // `month` must be 1 to 12, as it indexes the table.
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// The value of `count` decimal digits at `text`, or nullopt.
std::optional<unsigned> digits(std::string_view text, std::size_t at, std::size_t count) {
  // Does no bounds check: the caller must have made sure that `at + count` lies within the text.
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
  // The exact length, 20, 24 or 27 characters for 0, 3 or 6 fraction digits, is what keeps every
  // fixed position below inside the text.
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
  // The month is tested first, since daysInMonth may only be asked about a real one.
  if (*month < 1 || *month > 12 || *day < 1 || *day > daysInMonth(*year, *month)) return std::nullopt;
  if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  Micros fraction = 0;
  if (fractionDigits > 0) {
    if (text[kSecondsLength] != '.') return std::nullopt;
    auto value = digits(text, kSecondsLength + 1, fractionDigits);
    if (!value) return std::nullopt;
    fraction = *value;
    // Scales to microseconds: three digits "123" become 123000.
    for (std::size_t i = fractionDigits; i < 6; ++i) fraction *= 10;
  }
  const Micros ofDay = Micros{*hour} * 3600 + Micros{*minute} * 60 + Micros{*second};
  const Micros seconds = daysFromCivil(*year, *month, *day) * kSecondsPerDay + ofDay;
  return seconds * kMicrosPerSecond + fraction;
}

// UTC written as an offset: the times shown and recorded are all UTC, so
// another offset is refused rather than taken for a local time.
constexpr std::string_view kUtcOffset = "+00:00";

constexpr std::size_t kDateLength = 10;

std::string formatUtc(Micros time, int fractionDigits) {
  const UtcFields at = utcFieldsOf(time);
  std::string out;
  out.reserve(32);
  // Five separators for six fields, so nothing follows the seconds and the '.' comes next.
  appendUtcSecond(out, at, "--T::");
  out += '.';
  appendDigits(out, fractionDigits == 3 ? at.micros / 1000 : at.micros, fractionDigits);
  out += 'Z';
  return out;
}

}  // namespace

Micros microsOf(std::chrono::system_clock::time_point when) {
  // A plain duration_cast would cut toward zero and move a time before 1970 into the following
  // microsecond.
  return std::chrono::floor<std::chrono::microseconds>(when).time_since_epoch().count();
}

UtcFields utcFieldsOf(Micros time) {
  // Floor division, so that a time before 1970 falls in the right second.
  Micros seconds = time / kMicrosPerSecond;
  // The remainder takes the sign of `time`. For -1 it is -1, which becomes 999999 in second -1;
  // that second then becomes 86399 of day -1, so the result is 1969-12-31 23:59:59.999999.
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
  return UtcFields{date.year,
                   date.month,
                   date.day,
                   static_cast<unsigned>(ofDay / 3600),
                   static_cast<unsigned>(ofDay / 60 % 60),
                   static_cast<unsigned>(ofDay % 60),
                   fraction};
}

void appendUtcSecond(std::string& out, const UtcFields& at, std::string_view separators) {
  const std::array<std::pair<std::int64_t, int>, 6> fields{
      {{at.year, 4}, {at.month, 2}, {at.day, 2}, {at.hour, 2}, {at.minute, 2}, {at.second, 2}}};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    appendDigits(out, fields[i].first, fields[i].second);
    // A `separators` shorter than the fields simply ends early.
    if (i < separators.size() && separators[i] != ' ') out += separators[i];
  }
}

void appendDigits(std::string& out, std::int64_t value, int width) {
  // A year before 0 is written with its sign; no reader takes it back.
  if (value < 0) {
    out += '-';
    value = -value;
  }
  char buffer[24];
  int at = static_cast<int>(sizeof buffer);
  // Fills from the back, until the width is reached and no digit is left: 7 at width 6 gives
  // 000007, while 10000 at width 4 keeps all five digits. The buffer limits `width` to 24.
  for (int i = 0; i < width || value > 0; ++i) {
    buffer[--at] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buffer + at, sizeof buffer - static_cast<std::size_t>(at));
}

std::optional<Micros> parseRecordTime(std::string_view text) { return parseUtc(text, 6); }

std::optional<Micros> parseInstant(std::string_view text) {
  // Ten characters can only be a bare date, as the shortest form with a time has 20. Its digits
  // are still checked by parseUtc.
  if (text.size() == kDateLength) {
    std::string midnight(text);
    midnight += "T00:00:00Z";
    return parseUtc(midnight, 0);
  }
  std::string utc(text);
  // Turns the offset into the 'Z' that parseUtc expects. A date followed by +00:00 becomes 11
  // characters and is refused there by its length.
  if (text.ends_with(kUtcOffset)) utc = std::string(text.substr(0, text.size() - kUtcOffset.size())) + 'Z';
  // Each fraction width demands a different length, so at most one attempt can succeed and their
  // order doesn't matter.
  for (std::size_t fraction : {0, 3, 6}) {
    if (auto time = parseUtc(utc, fraction)) return time;
  }
  return std::nullopt;
}

std::string formatMillis(Micros time) { return formatUtc(time, 3); }

std::string formatRecordTime(Micros time) { return formatUtc(time, 6); }

}  // namespace sorvel
