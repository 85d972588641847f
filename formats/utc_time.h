#pragma once
// UTC instants as microseconds since 1970 and the text forms both programs
// write and read them in: the timing record's `...ffffffZ`, the journal's and
// the shipped lines' `...mmmZ`, and the forms a user types.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sorvel {

// Microseconds since 1970-01-01T00:00:00Z.
using Micros = std::int64_t;

// The microsecond that holds `when` (rounded down, also before 1970).
Micros microsOf(std::chrono::system_clock::time_point when);

// `YYYY-MM-DDTHH:MM:SS.ffffffZ`, the form of a timing record.  Years 0 to
// 9999 read back; others are written, but are no record time.
std::string formatRecordTime(Micros time);
std::optional<Micros> parseRecordTime(std::string_view text);
// `YYYY-MM-DDTHH:MM:SS.mmmZ`: the milliseconds are cut, not rounded, so a
// time is never shown later than it was.
std::string formatMillis(Micros time);
inline constexpr std::size_t kMillisWidth = 24;
// The forms a user gives: `YYYY-MM-DDTHH:MM:SS`, with a fraction of 3 or 6
// digits or none, then `Z` or `+00:00`; or a date alone, `YYYY-MM-DD`, its
// midnight UTC.
std::optional<Micros> parseInstant(std::string_view text);

// The calendar fields of an instant, for the names that hold a UTC second.
struct UtcFields {
  std::int64_t year = 1970;
  unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0;
  Micros micros = 0;  // within the second, 0 to 999999
};
UtcFields utcFieldsOf(Micros time);
// The year (four digits or more), month, day, hour, minute and second, each
// followed by its character of `separators` (a blank for none).
void appendUtcSecond(std::string& out, const UtcFields& at, std::string_view separators);
// Digits of `value`, at least `width` of them (zeros in front).
void appendDigits(std::string& out, std::int64_t value, int width);

}  // namespace sorvel
