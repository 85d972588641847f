#pragma once
// The metrics of one capture in the text format a textfile collector reads
// (# HELP, # TYPE, one sample a line, no time stamps), every series with the
// line's device as its `device` label, so many units share one directory.
// Pure: fed the journal's lines, the bytes written and the archives' size.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/journal.h"

namespace sorvel {

// A label value as the exposition format writes it: \\, \" and \n escaped.
std::string metricsLabelValue(std::string_view value);

// The kinds of line error, in the order their series are written.
inline constexpr std::string_view kLineErrorKinds[] = {"break", "framing", "parity", "overrun", "overflow"};
inline constexpr std::size_t kLineErrorKindCount = std::size(kLineErrorKinds);

class MetricsModel {
 public:
  // `quietTracked`: --quiet-after was given, so sorvel_quiet is written;
  // `marks`: the names of the --mark rules, each counted from 0.
  MetricsModel(std::string device, bool quietTracked, const std::vector<std::string>& marks = {});

  // Every journal line: passes, failures, rotations, quiet, the end.
  void onEvent(const JournalLine& line);
  // `count` bytes went to the capture file at `when`.
  void onBytes(std::uint64_t count, std::chrono::system_clock::time_point when) noexcept;
  // The archives' bytes on disk, as last scanned.
  void setArchiveBytes(std::uint64_t bytes) { archiveBytes_ = bytes; }

  // The whole file's text, ending in a new line.
  std::string render() const;

  std::uint64_t capturedBytes() const { return capturedBytes_; }
  bool lineUp() const { return lineUp_; }

 private:
  void takeLineErrorCounts(const JournalLine& line);

  std::string device_;
  bool quietTracked_;
  std::uint64_t capturedBytes_ = 0;
  bool lineUp_ = false;
  std::optional<std::chrono::system_clock::time_point> lastByte_;
  std::uint64_t passes_ = 0;
  std::map<std::uint64_t, std::uint64_t> errorsByCode_;
  std::uint64_t lineErrors_[kLineErrorKindCount] = {};
  std::uint64_t runLineErrors_[kLineErrorKindCount] = {};  // as the journal last gave them
  bool quiet_ = false;
  std::uint64_t rotations_ = 0;
  std::uint64_t archiveBytes_ = 0;
  std::map<std::string, std::uint64_t> marks_;  // matches by the mark's name
};

}  // namespace sorvel
