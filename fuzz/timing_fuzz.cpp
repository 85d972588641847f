// Fuzz target for the timing-file reader: any text gives records only from
// its complete lines, the same ones whether it is indexed whole or streamed
// in two pieces, the bisection ends on a record that reaches the time
// sought while the record before it does not, and the last series (after
// the last fall in the offsets) is found and alone searched for a range.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "show/timing.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sorvel::show;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  TimingIndex index(text);
  check(index.size() <= text.size());
  check(index.size() == 0 || text[index.size() - 1] == '\n');

  std::vector<FoundRecord> found;
  for (auto record = index.firstFrom(0); record; record = index.next(*record)) {
    check(record->lineStart < record->lineEnd && record->lineEnd <= index.size());
    check(found.empty() || record->lineStart >= found.back().lineEnd);
    check(parseRecord(text.substr(record->lineStart, record->lineEnd - 1 - record->lineStart)) ==
          record->record);
    // Shown to the millisecond and read back, a time loses only what is cut.
    const Micros time = record->record.time;
    check(parseInstant(formatMillis(time)) == time - ((time % 1000) + 1000) % 1000);
    found.push_back(*record);
  }

  RecordStream stream;
  std::vector<TimingRecord> streamed;
  auto take = [&](const TimingRecord& record) { streamed.push_back(record); };
  const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  stream.feed(text.substr(0, cut), take);
  stream.feed(text.substr(cut), take);
  check(streamed.size() == found.size());
  for (std::size_t i = 0; i < found.size(); ++i) check(streamed[i] == found[i].record);

  // The last series starts after the last fall (an offset below the one
  // before), and a range is found in it alone.
  std::size_t lastStart = 0;
  for (std::size_t i = 1; i < found.size(); ++i) {
    if (found[i].record.offset < found[i - 1].record.offset) lastStart = i;
  }
  const auto seriesStart = index.lastSeriesStart();
  check(seriesStart.has_value() == !found.empty());
  if (seriesStart) check(seriesStart->lineStart == found[lastStart].lineStart);

  for (const FoundRecord& target : found) {
    if (auto inSeries = index.firstReachingInLastSeries(target.record.time)) {
      check(inSeries->lineStart >= found[lastStart].lineStart);
      check(inSeries->record.time >= target.record.time);
    }
    for (Micros time : {target.record.time, target.record.time + 1}) {
      auto reached = index.firstReaching(time);
      if (!reached) continue;  // possible once the times step back
      check(reached->record.time >= time);
      std::size_t at = 0;
      while (found[at].lineStart != reached->lineStart) ++at;
      if (at > 0) check(found[at - 1].record.time < time);
    }
  }
  return 0;
}
