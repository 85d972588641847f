#pragma once
// A small logfmt reader for the tests: a journal line into its key=value
// fields, quotes and escapes undone, so that tests find fields by key and
// check that a line is well formed, whatever order the fields come in.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace sorvel::testing {

using LogfmtFields = std::map<std::string, std::string>;

// The fields of one line (without its new line); nullopt when the line is
// not logfmt (a key without '=', an unterminated quote, a bad escape, a key
// given twice).
inline std::optional<LogfmtFields> readLogfmt(std::string_view line) {
  LogfmtFields fields;
  std::size_t at = 0;
  auto hexDigit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  while (at < line.size()) {
    const std::size_t equals = line.find('=', at);
    if (equals == std::string_view::npos || equals == at) return std::nullopt;
    const std::string key(line.substr(at, equals - at));
    if (key.find_first_of(" \"") != std::string::npos) return std::nullopt;
    at = equals + 1;
    std::string value;
    if (at < line.size() && line[at] == '"') {
      ++at;
      for (;;) {
        if (at >= line.size()) return std::nullopt;
        const char c = line[at++];
        if (c == '"') break;
        if (c != '\\') {
          value += c;
          continue;
        }
        if (at >= line.size()) return std::nullopt;
        const char escaped = line[at++];
        switch (escaped) {
          case 'n':
            value += '\n';
            break;
          case 'r':
            value += '\r';
            break;
          case 't':
            value += '\t';
            break;
          case '"':
            value += '"';
            break;
          case '\\':
            value += '\\';
            break;
          case 'x': {
            if (at + 2 > line.size() || hexDigit(line[at]) < 0 || hexDigit(line[at + 1]) < 0)
              return std::nullopt;
            value += static_cast<char>(hexDigit(line[at]) * 16 + hexDigit(line[at + 1]));
            at += 2;
            break;
          }
          default:
            return std::nullopt;
        }
      }
    } else {
      const std::size_t end = std::min(line.find(' ', at), line.size());
      value = std::string(line.substr(at, end - at));
      if (value.find('"') != std::string::npos) return std::nullopt;
      at = end;
    }
    if (!fields.emplace(key, value).second) return std::nullopt;
    if (at < line.size()) {
      if (line[at] != ' ') return std::nullopt;
      ++at;
    }
  }
  return fields;
}

}  // namespace sorvel::testing
