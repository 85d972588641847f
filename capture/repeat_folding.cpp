/*
 * Keeps the latest try of one failure and a count of the tries not yet written. Each failure
 * either adds to that count or, when it differs, drains it through onRecovery and starts afresh.
 * The returned reports are in the order to write them.
 */
#include "capture/repeat_folding.h"

#include <algorithm>

namespace sorvel {

bool RepeatFolding::sameFailure(const ErrorReport& a, const ErrorReport& b) {
  return a.code == b.code && a.osErrno == b.osErrno && a.what == b.what && a.path == b.path;
}

std::optional<ErrorReport> RepeatFolding::foldedReport() const {
  if (!last_ || folded_ == 0) return std::nullopt;
  ErrorReport report = *last_;
  report.repeated = folded_;
  return report;
}

std::vector<ErrorReport> RepeatFolding::onFailure(const ErrorReport& failure, TimePoint now) {
  std::vector<ErrorReport> lines;
  if (last_ && sameFailure(*last_, failure)) {
    last_ = failure;
    ++folded_;
    if (now - lastWritten_ < gap_) return lines;
    lines.push_back(*foldedReport());
    folded_ = 0;
    lastWritten_ = now;
    // From one minute the gap goes to 2, 4, 8, 16, 32, then 60, since 64 is capped.
    gap_ = std::min(gap_ * 2, kLongestGap);
    return lines;
  }
  if (auto before = onRecovery()) lines.push_back(*before);
  lines.push_back(failure);
  last_ = failure;
  lastWritten_ = now;
  gap_ = kFirstGap;
  return lines;
}

std::optional<ErrorReport> RepeatFolding::onRecovery() {
  std::optional<ErrorReport> report = foldedReport();
  last_.reset();
  folded_ = 0;
  return report;
}

}  // namespace sorvel
