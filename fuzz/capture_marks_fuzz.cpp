// Fuzz target for the marks of capture lines: the matches are the same
// however the reads cut the stream, each at the start of a line of it, with
// a text of at most 200 characters, and the counts add up to them.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "capture/marks.h"
#include "cut_points.h"

namespace {

using sorvel::LineMarker;
using sorvel::MarkMatch;

void check(bool condition) {
  if (!condition) std::abort();
}

LineMarker marker() {
  return LineMarker({{"panic", "Kernel panic"},
                     {"start", "^U-Boot"},
                     {"end", "done$"},
                     {"byte", "\\xFF"},
                     {"nested", "(a|aa)+$"},
                     {"any", ""}});
}

struct Seen {
  std::size_t mark;
  std::uint64_t offset;
  std::string text;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> matchInPieces(std::string_view stream, const std::vector<std::size_t>& cuts,
                                std::vector<std::uint64_t>& counts) {
  LineMarker lines = marker();
  std::vector<MarkMatch> found;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    lines.feed(stream.substr(from, cut - from), "f", from, found);
    from = cut;
  }
  lines.feed(stream.substr(from), "f", from, found);
  lines.endLine(found);
  counts = lines.counts();
  std::vector<Seen> seen;
  seen.reserve(found.size());
  for (const MarkMatch& match : found) seen.push_back(Seen{match.mark, match.place.offset, match.text});
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view stream(reinterpret_cast<const char*>(data), size);
  std::vector<std::uint64_t> counts;
  const std::vector<Seen> whole = matchInPieces(stream, {}, counts);
  std::vector<std::uint64_t> cutCounts;
  check(matchInPieces(stream, sorvel::fuzzing::cutPointsFrom(data, size), cutCounts) == whole);
  check(counts == cutCounts);
  std::uint64_t total = 0;
  for (std::uint64_t count : counts) total += count;
  check(total == whole.size());
  for (const Seen& seen : whole) {
    check(seen.offset < size);
    check(seen.offset == 0 || stream[seen.offset - 1] == '\n');
    check(seen.text.size() <= LineMarker::kTextLimit);
  }
  return 0;
}
