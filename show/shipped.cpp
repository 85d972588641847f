#include "show/shipped.h"

#include <array>
#include <vector>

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
constexpr std::array<Escape, 5> kLogfmtEscapes = {
    {{'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"}}};
constexpr std::array<Escape, 7> kJsonEscapes = {{{'"', "\\\""},
                                                 {'\\', "\\\\"},
                                                 {'\n', "\\n"},
                                                 {'\r', "\\r"},
                                                 {'\t', "\\t"},
                                                 {'\b', "\\b"},
                                                 {'\f', "\\f"}}};

template <std::size_t N>
const char* escapeOf(const std::array<Escape, N>& table, unsigned char byte) {
  for (const Escape& row : table) {
    if (row.byte == byte) return row.text;
  }
  return nullptr;
}

bool controlByte(unsigned char c) { return c < ' ' || c == 0x7F; }

bool logfmtNeedsQuotes(std::string_view value) {
  if (value.empty()) return true;
  while (!value.empty()) {
    const auto c = static_cast<unsigned char>(value.front());
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7F) return true;
    const std::size_t length = utf8SequenceLength(value);
    if (length == 0) return true;
    value.remove_prefix(length);
  }
  return false;
}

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
    } else if (const char* escape = escapeOf(kJsonEscapes, c)) {
      out += escape;
    } else if (controlByte(c)) {
      appendHexEscape(out, 'u', c, 4);
    } else {
      out += static_cast<char>(c);
    }
  });
  out += '"';
}

void appendLogfmtValue(std::string& out, std::string_view value) {
  if (!logfmtNeedsQuotes(value)) {
    out += value;
    return;
  }
  out += '"';
  forEachPiece(out, value, [&](unsigned char c, bool ascii) {
    if (const char* escape = ascii ? escapeOf(kLogfmtEscapes, c) : nullptr) {
      out += escape;
    } else if (!ascii || controlByte(c)) {
      appendHexEscape(out, 'x', c, 2);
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

std::string formatCursor(const Cursor& cursor) {
  std::string out = "file=";
  appendLogfmtValue(out, cursor.file);
  out += " offset=" + std::to_string(cursor.offset);
  if (cursor.series) out += " series=" + formatRecordTime(*cursor.series);
  if (cursor.time) out += " time=" + formatRecordTime(*cursor.time);
  out += '\n';
  return out;
}

namespace {

struct Pair {
  std::string key;
  std::string value;
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A quoted value from just after its opening quote; `text` is left after
// the closing quote.  nullopt for a bad escape or no closing quote.
std::optional<std::string> quotedValue(std::string_view& text) {
  std::string value;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      text.remove_prefix(i + 1);
      return value;
    }
    if (c != '\\') {
      value += c;
      continue;
    }
    if (++i >= text.size()) return std::nullopt;
    const char e = text[i];
    static constexpr std::array<std::pair<char, char>, 5> kSimple = {
        {{'"', '"'}, {'\\', '\\'}, {'n', '\n'}, {'r', '\r'}, {'t', '\t'}}};
    bool simple = false;
    for (auto [written, meant] : kSimple) {
      if (e == written) {
        value += meant;
        simple = true;
      }
    }
    if (simple) continue;
    if (e != 'x' || i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0)
      return std::nullopt;
    value += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
    i += 2;
  }
  return std::nullopt;
}

std::optional<std::vector<Pair>> logfmtPairs(std::string_view text) {
  std::vector<Pair> pairs;
  for (;;) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    if (text.empty()) return pairs;
    const std::size_t equals = text.find('=');
    const std::size_t blank = text.find(' ');
    if (equals == 0 || equals == std::string_view::npos || equals > blank) return std::nullopt;
    Pair pair{std::string(text.substr(0, equals)), {}};
    text.remove_prefix(equals + 1);
    if (!text.empty() && text.front() == '"') {
      text.remove_prefix(1);
      auto value = quotedValue(text);
      if (!value) return std::nullopt;
      pair.value = std::move(*value);
      if (!text.empty() && text.front() != ' ') return std::nullopt;
    } else {
      const std::size_t end = std::min(text.find(' '), text.size());
      pair.value = std::string(text.substr(0, end));
      if (pair.value.find('"') != std::string::npos) return std::nullopt;
      text.remove_prefix(end);
    }
    pairs.push_back(std::move(pair));
  }
}

std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::optional<Cursor> parseCursor(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.find('\n') != std::string_view::npos) return std::nullopt;
  auto pairs = logfmtPairs(text);
  if (!pairs) return std::nullopt;
  Cursor cursor;
  bool haveFile = false;
  bool haveOffset = false;
  std::vector<std::string> seen;
  for (const Pair& pair : *pairs) {
    for (const std::string& key : seen) {
      if (key == pair.key) return std::nullopt;  // one value per key
    }
    seen.push_back(pair.key);
    if (pair.key == "file") {
      if (pair.value.empty()) return std::nullopt;
      cursor.file = pair.value;
      haveFile = true;
    } else if (pair.key == "offset") {
      auto offset = decimal(pair.value);
      if (!offset) return std::nullopt;
      cursor.offset = *offset;
      haveOffset = true;
    } else if (pair.key == "series" || pair.key == "time") {
      auto time = parseRecordTime(pair.value);
      if (!time) return std::nullopt;
      (pair.key == "series" ? cursor.series : cursor.time) = time;
    }
  }
  if (!haveFile || !haveOffset) return std::nullopt;
  return cursor;
}

}  // namespace sorvel::show
