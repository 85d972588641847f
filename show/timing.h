#pragma once
// The times beside a capture file: UTC instants as microseconds, the text
// forms they are read and shown in, and the search of a timing file's
// `OFFSET TIME` lines, which bisects the text itself so that a week of
// records is found in a few dozen probes without reading it all.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "formats/timing_record.h"
#include "show/byte_source.h"

namespace sorvel::show {

// The record's grammar and the time forms are the capture program's own
// (formats); sorvel-show names them here.
using sorvel::formatMillis;
using sorvel::formatRecordTime;
using sorvel::kMillisWidth;
using sorvel::Micros;
using sorvel::parseInstant;
using sorvel::parseRecordTime;
using sorvel::TimingRecord;
// One line without its LF: a decimal offset, one space, a record time.
inline std::optional<TimingRecord> parseRecord(std::string_view line) { return parseTimingRecord(line); }

// A record and where its line lies in the timing text.
struct FoundRecord {
  TimingRecord record;
  std::uint64_t lineStart = 0;
  std::uint64_t lineEnd = 0;  // just past the LF
};

// The complete lines of a timing text: a last line without LF (the writer
// died mid-write) is no record, and lines that are no record are passed over.
// The text is read in blocks as it is searched (pread, never a mapping): a
// file shortened under the search ends its records where it now ends.
class TimingIndex {
 public:
  TimingIndex() = default;                      // no records
  explicit TimingIndex(std::string_view text);  // a copy of the text
  // The complete lines `source` holds now.
  explicit TimingIndex(std::shared_ptr<ByteSource> source);

  // The text that holds complete lines (up to and including the last LF).
  std::uint64_t size() const { return end_; }
  std::optional<FoundRecord> firstFrom(std::uint64_t position) const;
  std::optional<FoundRecord> next(const FoundRecord& found) const { return firstFrom(found.lineEnd); }
  // The first record at or after `from` whose time is at or after `time`.
  // The bisection takes the times as ascending; where the clock was set back
  // it still ends on a record whose time reaches `time` and whose previous
  // record's does not (one such crossing, not necessarily the first).
  std::optional<FoundRecord> firstReaching(Micros time, std::uint64_t from = 0) const;

  // A record whose offset is smaller than the one before it (a fall) starts
  // a new series: the timing file was left from an earlier capture file of
  // that name, or shortened from outside.  Only the last series, the one
  // that runs to the end, times the capture file as it is now.
  // The first record of the last series (none without records); it reads
  // every record, as a show of the whole file does.
  std::optional<FoundRecord> lastSeriesStart() const { return seriesFrom(firstFrom(0)); }
  // The first record of the last series at or after `found`: `found` itself
  // when no fall follows it; it reads the records from `found` on.
  std::optional<FoundRecord> seriesFrom(std::optional<FoundRecord> found) const;
  // firstReaching within the last series: a bisection that ran across a
  // fall is run again from the series' start, so that no record before
  // the last fall is taken.  It reads the records from the one found on.
  std::optional<FoundRecord> firstReachingInLastSeries(Micros time, std::uint64_t from = 0) const;
  // The text ended before its size (shortened under the search) or could
  // not be read (errno in readError()).
  bool cutShort() const { return cutShort_; }
  int readError() const { return readError_; }

 private:
  static constexpr std::size_t kBlock = std::size_t{16} * 1024;
  // The position of the first LF at or after `from`, or end_ when none can be read.
  std::uint64_t findLf(std::uint64_t from) const;
  std::uint64_t lineStartAtOrAfter(std::uint64_t position) const;
  bool loadBlock(std::uint64_t block) const;
  // The text of [begin, end): a view of the block that holds it, or of a
  // copy when it runs across blocks; good until the next read.
  std::string_view textOf(std::uint64_t begin, std::uint64_t end) const;

  std::shared_ptr<ByteSource> source_;
  std::uint64_t end_ = 0;
  mutable std::string block_;
  mutable std::string across_;  // a line across two blocks
  mutable std::uint64_t blockNumber_ = UINT64_MAX;
  mutable bool cutShort_ = false;
  mutable int readError_ = 0;
};

// Where the records come from, one at a time in file order.
class RecordSource {
 public:
  virtual ~RecordSource() = default;
  virtual std::optional<TimingRecord> peek() const = 0;
  virtual void pop() = 0;
};

// The records of an index from a found one on.
class IndexRecords : public RecordSource {
 public:
  IndexRecords(const TimingIndex& index, std::optional<FoundRecord> first) : index_(index), next_(first) {}
  std::optional<TimingRecord> peek() const override;
  void pop() override;
  // Where the records not yet taken begin in the text (its size when none).
  std::uint64_t position() const { return next_ ? next_->lineStart : index_.size(); }

 private:
  const TimingIndex& index_;
  std::optional<FoundRecord> next_;
};

// Records as they are read from a growing timing file.
class QueuedRecords : public RecordSource {
 public:
  std::optional<TimingRecord> peek() const override;
  void pop() override { queue_.pop_front(); }
  void push(const TimingRecord& record) {
    lastOffset_ = record.offset;
    queue_.push_back(record);
  }
  // As the timing file gives them: a fall (an offset smaller than the one
  // before) starts a new series, and the old one's records not yet taken
  // are dropped, as TimingIndex's last series is the only one used.
  void pushInSeries(const TimingRecord& record) {
    if (lastOffset_ && record.offset < *lastOffset_) queue_.clear();
    push(record);
  }
  void clear() {
    queue_.clear();
    lastOffset_.reset();
  }

 private:
  std::deque<TimingRecord> queue_;
  std::optional<std::uint64_t> lastOffset_;
};

// The time of each byte is the time of the last record at or before its
// offset; bytes before the first record have none.  The walk keeps the time
// reached, so that a capture is walked in pieces as it is read.
class SegmentWalk {
 public:
  // Calls show(begin, end, time) for each run of [begin, end) that shares a
  // time.  Records must not lie before `begin` unless they were meant for it:
  // a record at or before the walk's position sets the time from there on.
  template <class Show>
  void walk(RecordSource& records, std::uint64_t begin, std::uint64_t end, Show&& show) {
    std::uint64_t position = begin;
    while (position < end) {
      auto next = records.peek();
      if (next && next->offset <= position) {
        time_ = next->time;
        records.pop();
        continue;
      }
      const std::uint64_t runEnd = next && next->offset < end ? next->offset : end;
      show(position, runEnd, time_);
      position = runEnd;
    }
  }
  std::optional<Micros> time() const { return time_; }
  void reset() { time_.reset(); }

 private:
  std::optional<Micros> time_;
};

// Splits the text of a growing timing file into records: a line is taken
// once its LF has arrived, and lines that are no record are passed over.
class RecordStream {
 public:
  template <class Take>
  void feed(std::string_view text, Take&& take) {
    for (std::size_t lf; (lf = text.find('\n')) != std::string_view::npos; text.remove_prefix(lf + 1)) {
      std::string_view line = text.substr(0, lf);
      if (!partial_.empty()) {
        partial_.append(line);
        line = partial_;
      }
      if (!overlong_) {
        if (auto record = parseRecord(line)) take(*record);
      }
      partial_.clear();
      overlong_ = false;
    }
    // A record is a few dozen characters: a line without end is not kept.
    if (partial_.size() + text.size() > kLongestLine) {
      overlong_ = true;
      partial_.clear();
    } else {
      partial_.append(text);
    }
  }
  void clear() {
    partial_.clear();
    overlong_ = false;
  }

 private:
  static constexpr std::size_t kLongestLine = 256;
  std::string partial_;
  bool overlong_ = false;
};

}  // namespace sorvel::show
