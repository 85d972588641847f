/*
 * Turns shown lines into JSON objects or logfmt lines, and a reading position into one line of
 * text and back. The append functions add to the caller's string without clearing it. JSON text is
 * walked piece by piece, longer UTF-8 sequences copied whole and single bytes escaped or replaced.
 * What formatCursor writes, parseCursor must read back as an equal cursor, so their keys and time
 * form change together.
 */
#include "show/shipped.h"

#include <array>

#include "formats/timing_record.h"
#include "platform/utf8.h"

namespace sorvel::show {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

void appendHexEscape(std::string& out, char prefix, unsigned value, int digits) {
  out += '\\';
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kUpperHex[(value >> shift) & 0xF];
}

struct Escape {
  unsigned char byte;
  const char* text;
};
constexpr std::array<Escape, 7> kJsonEscapes = {{{'"', "\\\""},
                                                 {'\\', "\\\\"},
                                                 {'\n', "\\n"},
                                                 {'\r', "\\r"},
                                                 {'\t', "\\t"},
                                                 {'\b', "\\b"},
                                                 {'\f', "\\f"}}};

const char* jsonEscapeOf(unsigned char byte) {
  for (const Escape& row : kJsonEscapes) {
    if (row.byte == byte) return row.text;
  }
  return nullptr;
}

bool controlByte(unsigned char c) { return c < ' ' || c == 0x7F; }

// Each piece of `value`: a valid UTF-8 sequence of two or more bytes as it
// is, else one byte given to `single` (valid: true when it is ASCII).
template <class Single>
void forEachPiece(std::string& out, std::string_view value, Single&& single) {
  while (!value.empty()) {
    const std::size_t length = utf8SequenceLength(value);
    if (length > 1) {
      out += value.substr(0, length);
      value.remove_prefix(length);
    } else {
      // A byte that starts no valid sequence is dropped alone and the rest tried again, so the cut
      // sequence E2 82 becomes two U+FFFD in JSON.
      single(static_cast<unsigned char>(value.front()), length == 1);
      value.remove_prefix(1);
    }
  }
}

}  // namespace

void appendJsonString(std::string& out, std::string_view value) {
  out += '"';
  forEachPiece(out, value, [&](unsigned char c, bool ascii) {
    if (!ascii) {
      out += "\xEF\xBF\xBD";  // U+FFFD
    } else if (const char* escape = jsonEscapeOf(c)) {
      out += escape;
    } else if (controlByte(c)) {
      appendHexEscape(out, 'u', c, 4);
    } else {
      out += static_cast<char>(c);
    }
  });
  out += '"';
}

void appendShippedLine(std::string& out, LineFormat format, const ShippedLine& line) {
  const std::string offset = std::to_string(line.offset);
  if (format == LineFormat::Json) {
    out += "{\"ts\":";
    if (line.time) {
      out += '"' + formatMillis(*line.time) + '"';
    } else {
      out += "null";
    }
    out += ",\"file\":";
    appendJsonString(out, line.file);
    out += ",\"offset\":" + offset + ",\"text\":";
    appendJsonString(out, line.text);
    out += "}\n";
    return;
  }
  // A line without a time has no ts= (logfmt has no null).
  if (line.time) out += "ts=" + formatMillis(*line.time) + ' ';
  out += "file=";
  appendLogfmtValue(out, line.file);
  out += " offset=" + offset + " text=";
  appendLogfmtValue(out, line.text);
  out += '\n';
}

// The name goes through logfmt quoting, so an LF inside it is escaped and the cursor stays on one
// line, as parseCursor requires.
std::string formatCursor(const Cursor& cursor) {
  std::string out = "file=";
  appendLogfmtValue(out, cursor.file);
  out += " offset=" + std::to_string(cursor.offset);
  if (cursor.series) out += " series=" + formatRecordTime(*cursor.series);
  if (cursor.time) out += " time=" + formatRecordTime(*cursor.time);
  out += '\n';
  return out;
}

std::optional<Cursor> parseCursor(std::string_view text) {
  // Only one LF is taken off; a second one is found by the next check and refuses the text.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.find('\n') != std::string_view::npos) return std::nullopt;
  const std::optional<LogfmtFields> pairs = parseLogfmt(text);
  if (!pairs) return std::nullopt;
  Cursor cursor;
  bool haveFile = false;
  bool haveOffset = false;
  // Nothing in this loop notices a repeated key: the refusal of "offset=5 offset=6" that the tests
  // expect has to come from parseLogfmt.
  for (const LogfmtField& pair : *pairs) {
    if (pair.key == "file") {
      if (pair.value.empty()) return std::nullopt;
      cursor.file = pair.value;
      haveFile = true;
    } else if (pair.key == "offset") {
      auto offset = parseOffset(pair.value);
      if (!offset) return std::nullopt;
      cursor.offset = *offset;
      haveOffset = true;
    } else if (pair.key == "series" || pair.key == "time") {
      auto time = parseRecordTime(pair.value);
      if (!time) return std::nullopt;
      (pair.key == "series" ? cursor.series : cursor.time) = time;
    }
  }
  // Offset 0 is both a valid place and the default, so a flag, not the value, tells whether the
  // key was there.
  if (!haveFile || !haveOffset) return std::nullopt;
  return cursor;
}

}  // namespace sorvel::show
