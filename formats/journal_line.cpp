#include "formats/journal_line.h"

#include <algorithm>
#include <array>
#include <utility>

#include "formats/utc_time.h"
#include "platform/utf8.h"

namespace sorvel {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool needsQuotes(std::string_view value) {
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

void appendHex(std::string& out, unsigned char c) {
  out += "\\x";
  out += kUpperHex[c >> 4];
  out += kUpperHex[c & 0xF];
}

// The escapes a quoted value has: the byte meant and the letter written.
constexpr std::array<std::pair<char, char>, 5> kEscapes = {
    {{'"', '"'}, {'\\', '\\'}, {'\n', 'n'}, {'\r', 'r'}, {'\t', 't'}}};

void appendEscaped(std::string& out, unsigned char c) {
  for (auto [meant, written] : kEscapes) {
    if (static_cast<unsigned char>(meant) == c) {
      out += '\\';
      out += written;
      return;
    }
  }
  if (c < ' ' || c == 0x7F) {
    appendHex(out, c);
    return;
  }
  out += static_cast<char>(c);
}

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
    const auto* const simple = std::find_if(
        kEscapes.begin(), kEscapes.end(), [&](const std::pair<char, char>& row) { return row.second == e; });
    if (simple != kEscapes.end()) {
      value += simple->first;
      continue;
    }
    if (e != 'x' || i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0)
      return std::nullopt;
    value += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
    i += 2;
  }
  return std::nullopt;
}

bool isBlank(char c) { return c == ' '; }

}  // namespace

std::string journalTimestamp(std::chrono::system_clock::time_point when) {
  // Cut to the millisecond towards 1970, as the journal always has.
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch());
  return formatMillis(millis.count() * 1000);
}

void appendLogfmtValue(std::string& out, std::string_view value) {
  if (!needsQuotes(value)) {
    out += value;
    return;
  }
  out += '"';
  while (!value.empty()) {
    const std::size_t length = utf8SequenceLength(value);
    if (length == 0) {
      appendHex(out, static_cast<unsigned char>(value.front()));
      value.remove_prefix(1);
    } else if (length == 1) {
      appendEscaped(out, static_cast<unsigned char>(value.front()));
      value.remove_prefix(1);
    } else {
      out += value.substr(0, length);
      value.remove_prefix(length);
    }
  }
  out += '"';
}

std::string logfmtValue(std::string_view value) {
  std::string out;
  appendLogfmtValue(out, value);
  return out;
}

void appendLogfmtField(std::string& line, std::string_view key, std::string_view value) {
  if (!line.empty()) line += ' ';
  line += key;
  line += '=';
  appendLogfmtValue(line, value);
}

std::optional<LogfmtFields> parseLogfmt(std::string_view line) {
  std::string_view text = line;
  LogfmtFields fields;
  for (;;) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    if (text.empty()) return fields;
    const std::size_t equals = text.find('=');
    if (equals == 0 || equals == std::string_view::npos) return std::nullopt;
    LogfmtField field{std::string(text.substr(0, equals)), {}};
    if (field.key.find_first_of(" \"") != std::string::npos) return std::nullopt;
    if (fieldValue(fields, field.key) != nullptr) return std::nullopt;  // one value per key
    text.remove_prefix(equals + 1);
    if (!text.empty() && text.front() == '"') {
      text.remove_prefix(1);
      auto value = quotedValue(text);
      if (!value) return std::nullopt;
      field.value = std::move(*value);
      if (!text.empty() && !isBlank(text.front())) return std::nullopt;
    } else {
      const std::size_t end = std::min(text.find(' '), text.size());
      field.value = std::string(text.substr(0, end));
      if (field.value.find('"') != std::string::npos) return std::nullopt;
      text.remove_prefix(end);
    }
    fields.push_back(std::move(field));
  }
}

std::string formatLogfmt(const LogfmtFields& fields) {
  std::string line;
  for (const LogfmtField& field : fields) {
    if (&field != &fields.front()) line += ' ';
    line += field.key;
    line += '=';
    appendLogfmtValue(line, field.value);
  }
  return line;
}

const std::string* fieldValue(const LogfmtFields& fields, std::string_view key) {
  for (const LogfmtField& field : fields) {
    if (field.key == key) return &field.value;
  }
  return nullptr;
}

}  // namespace sorvel
