/*
 * Turns the text of a quiet period into a duration, and keeps the watch that uses it. Both start
 * and onBytes end in schedule, which puts one fresh timer in place of the pending one; its
 * callback sets quiet_, and the next onBytes clears it again. While up_ is false, onBytes returns
 * at once, so bytes before start or after stop report nothing.
 */
#include "capture/quiet_watch.h"

#include <charconv>

namespace sorvel {

namespace {

struct Unit {
  std::string_view suffix;
  Duration length;
};
constexpr Unit kUnits[] = {
    {"", std::chrono::seconds(1)},
    {"s", std::chrono::seconds(1)},
    {"m", std::chrono::minutes(1)},
    {"h", std::chrono::hours(1)},
};
constexpr Duration kShortest = std::chrono::seconds(1);
constexpr Duration kLongest = std::chrono::hours(24 * 7);

}  // namespace

std::optional<Duration> parseQuietPeriod(std::string_view text) {
  unsigned long count = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (failure != std::errc{} || end == text.data()) return std::nullopt;
  const std::string_view suffix(end, static_cast<std::size_t>(text.data() + text.size() - end));
  for (const Unit& unit : kUnits) {
    if (unit.suffix != suffix) continue;
    // Beyond a week the product could only overflow; it is refused anyway.
    if (count > static_cast<unsigned long>(kLongest / unit.length)) return std::nullopt;
    // A count of 168h is exactly a week and gets here; 169h has been refused above.
    const Duration period = unit.length * static_cast<long>(count);
    if (period < kShortest) return std::nullopt;
    return period;
  }
  return std::nullopt;
}

QuietWatch::QuietWatch(EventLoop& loop, Duration period, std::function<void(bool quiet)> report)
    : loop_(loop), period_(period), report_(std::move(report)) {}

void QuietWatch::start() {
  up_ = true;
  quiet_ = false;
  schedule(Clock::now());
}

void QuietWatch::stop() {
  up_ = false;
  quiet_ = false;
  if (timer_) loop_.cancel(*timer_);
  timer_.reset();
}

void QuietWatch::onBytes() {
  if (!up_) return;
  if (quiet_) {
    quiet_ = false;
    report_(false);
  }
  schedule(Clock::now());
}

void QuietWatch::schedule(TimePoint from) {
  if (timer_) loop_.cancel(*timer_);
  timer_ = loop_.schedule(from + period_, [this] {
    // This timer has fired, so its id is dropped before the report: a later schedule or stop must
    // not cancel a spent one.
    timer_.reset();
    quiet_ = true;
    report_(true);
  });
}

}  // namespace sorvel
