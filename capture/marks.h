#pragma once
// Marks: every line of the capture matched against the --mark patterns, so
// the journal says when a board panicked or booted.  Pure: fed with the bytes
// just written and where they went, it keeps the open line (at most 4 KiB)
// and returns the matches; RE2 matches in linear time, bytes as Latin-1.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvel {

struct MarkDefinition {
  std::string name;
  std::string pattern;
};

// NAME=REGEX: the mark, or why it is none (a bad name, a pattern RE2 refuses
// and its reason).
struct ParsedMark {
  std::optional<MarkDefinition> mark;
  std::string problem;
};
ParsedMark parseMark(std::string_view argument);

// Where a line's first byte is: the capture file as named (or its archive)
// and the offset there.
struct LinePlace {
  std::string file;
  std::uint64_t offset = 0;
};

struct MarkMatch {
  std::size_t mark = 0;  // index into the definitions
  LinePlace place;
  std::string text;  // the line as sorvel-show's plain view shows it, cut
};

// A line as the plain view of sorvel-show shows it: printable ASCII (but the
// backslash) and TAB as they are, every other byte \xHH, at most `limit`
// characters, never cutting an escape.
std::string shownLine(std::string_view bytes, std::size_t limit);

class LineMarker {
 public:
  static constexpr std::size_t kLineLimit = 4096;  // bytes of a line matched
  static constexpr std::size_t kTextLimit = 200;   // characters of its text

  // The patterns must parse (parseMark); throws std::invalid_argument if not.
  explicit LineMarker(std::vector<MarkDefinition> marks);
  ~LineMarker();
  LineMarker(const LineMarker&) = delete;
  LineMarker& operator=(const LineMarker&) = delete;

  bool empty() const { return marks_.empty(); }
  const std::vector<MarkDefinition>& marks() const { return marks_; }
  // Matches so far of each mark, in the order of the definitions.
  const std::vector<std::uint64_t>& counts() const { return counts_; }

  // `bytes` were just written to `file` at `offset`.  A line ends at its LF
  // (a CR before it is not part of it), or is matched once it holds
  // kLineLimit bytes and passed over up to its LF.  A line goes on across
  // feeds whatever file or offset the next one names.
  void feed(std::string_view bytes, std::string_view file, std::uint64_t offset, std::vector<MarkMatch>& out);
  // The capture ends (a pass or the run): an open line is matched as it is.
  void endLine(std::vector<MarkMatch>& out);
  // The bytes of `from` from offset `at` on are now at `toOffset` on in
  // `to` (a rotation's archive takes the file's name, a cut moves a line to
  // a new file): an open line that began among them moves along.
  void moved(std::string_view from, std::uint64_t at, std::string_view to, std::uint64_t toOffset);

  bool lineOpen() const { return open_; }
  // Where the open line begins; meaningful only while lineOpen().
  const LinePlace& openLine() const { return place_; }

 private:
  void match(std::vector<MarkMatch>& out);
  std::vector<int> matchingMarks(std::string_view line) const;

  struct Compiled;
  std::vector<MarkDefinition> marks_;
  std::unique_ptr<Compiled> compiled_;
  std::vector<std::uint64_t> counts_;
  bool open_ = false;
  bool full_ = false;  // matched at kLineLimit, waiting for its LF
  LinePlace place_;
  std::string line_;
};

}  // namespace sorvel
