#include "show/timing.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sorvel::show {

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

std::string_view TimingIndex::textOf(std::uint64_t begin, std::uint64_t end) const {
  // Most lines lie in the block the search for their LF left loaded.
  if (begin / kBlock == blockNumber_ && end - blockNumber_ * kBlock <= block_.size()) {
    return std::string_view(block_).substr(static_cast<std::size_t>(begin - blockNumber_ * kBlock),
                                           static_cast<std::size_t>(end - begin));
  }
  across_.clear();
  for (std::uint64_t at = begin; at < end;) {
    const std::uint64_t block = at / kBlock;
    if (!loadBlock(block)) break;
    const auto within = static_cast<std::size_t>(at - block * kBlock);
    if (within >= block_.size()) break;
    const std::size_t count =
        static_cast<std::size_t>(std::min<std::uint64_t>(block_.size() - within, end - at));
    across_.append(block_, within, count);
    at += count;
  }
  return across_;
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

std::optional<FoundRecord> TimingIndex::seriesFrom(std::optional<FoundRecord> found) const {
  std::optional<FoundRecord> start = found;
  for (std::optional<FoundRecord> previous = found; previous;) {
    std::optional<FoundRecord> next = this->next(*previous);
    if (next && next->record.offset < previous->record.offset) start = next;
    previous = next;
  }
  return start;
}

std::optional<FoundRecord> TimingIndex::firstReachingInLastSeries(Micros time, std::uint64_t from) const {
  const std::optional<FoundRecord> found = firstReaching(time, from);
  const std::optional<FoundRecord> start = seriesFrom(found);
  if (!start || start->lineStart == found->lineStart) return found;
  // A fall after the record found: the bisection ran across it.  From the
  // last series's start no fall follows.
  return firstReaching(time, start->lineStart);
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
