#pragma once
// Lines for log shippers: each shown line as one JSON object or logfmt
// line (its time, file, offset and text), and the cursor that names the
// place after a line so that a restarted shipper goes on where it was.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "formats/journal_line.h"
#include "show/timing.h"

namespace sorvel::show {

enum class LineFormat { Plain, Json, Logfmt };

// A JSON string with its quotes: valid UTF-8 passes as it is, '"', '\\' and
// control bytes are escaped, and a byte that is no part of valid UTF-8 is
// U+FFFD, so that every object is valid JSON whatever a file name holds.
void appendJsonString(std::string& out, std::string_view value);
// A logfmt value as the capture journal writes one (formats/journal_line.h).
using sorvel::appendLogfmtValue;

// One shown line for a shipper, ending in LF.  `time` is the first byte's.
struct ShippedLine {
  std::optional<Micros> time;
  std::string_view file;
  std::uint64_t offset = 0;  // of the first byte, in the (uncompressed) file
  std::string_view text;     // as the plain view shows it
};
void appendShippedLine(std::string& out, LineFormat format, const ShippedLine& line);

// The place right after a line: the file it ended in by its stable name
// (no `.zst`, no folder), the offset after its LF, the file's first record
// time (which tells the files that held one name apart), and the time of
// the line's first byte.
struct Cursor {
  std::string file;
  std::uint64_t offset = 0;
  std::optional<Micros> series;
  std::optional<Micros> time;
  bool operator==(const Cursor&) const = default;
};
// `file=NAME offset=N series=TIME time=TIME` and an LF (logfmt; the times
// in the timing record's form, left out when there is none).
std::string formatCursor(const Cursor& cursor);
// The text of a cursor file (one line, its LF optional); nullopt when it is
// no cursor.  Keys it does not know are passed over.
std::optional<Cursor> parseCursor(std::string_view text);

}  // namespace sorvel::show
