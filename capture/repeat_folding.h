#pragma once
// Folding of a failure that repeats: a line that stays away fails every pass,
// about every two seconds, for as long as it is away.  The first failure is
// written; the tries after it with the same code, errno and path are counted and
// written as one line with repeated=N, at most once a minute at first and
// ever more rarely (the gap doubles up to an hour), when the failure changes
// or goes away, and at the end.  Pure logic on the times it is given.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "capture/journal.h"
#include "platform/clock.h"

namespace sorvel {

class RepeatFolding {
 public:
  static constexpr Duration kFirstGap = std::chrono::minutes(1);
  static constexpr Duration kLongestGap = std::chrono::hours(1);

  // The lines to write for a failure at `now`, in order: none while it is
  // folded; the folded tries of the failure before, then this one, when it
  // differs; this one with its count, when the gap has passed.
  std::vector<ErrorReport> onFailure(const ErrorReport& failure, TimePoint now);
  // A pass that got through (or the end of the run): the folded tries of
  // the failure that has gone, if there were any.  A failure after it is
  // written as a new one.
  std::optional<ErrorReport> onRecovery();
  // A failure of `what` ("file", "line") is being counted: it may still repeat.
  bool folding(std::string_view what) const { return last_ && last_->what == what; }
  // `failure` would be folded into the one being counted.
  bool repeats(const ErrorReport& failure) const { return last_ && sameFailure(*last_, failure); }

 private:
  static bool sameFailure(const ErrorReport& a, const ErrorReport& b);
  std::optional<ErrorReport> foldedReport() const;

  std::optional<ErrorReport> last_{};  // the latest try of the failure
  std::uint64_t folded_ = 0;           // tries since the last line written
  TimePoint lastWritten_{};
  Duration gap_ = kFirstGap;
};

}  // namespace sorvel
