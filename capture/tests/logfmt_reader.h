#pragma once
// The journal's lines as the tests read them: the one logfmt grammar
// (formats/journal_line.h) into fields found by key, whatever order they
// come in, and a line that is not exactly as that grammar writes it refused.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "formats/journal_line.h"

namespace sorvel::testing {

using LogfmtFields = std::map<std::string, std::string>;

// The fields of one line (without its new line); nullopt when the line is
// not logfmt (a key without '=', an unterminated quote, a bad escape, a key
// given twice) or not in the form the journal writes (one blank between
// fields, a value quoted only where it must be).
inline std::optional<LogfmtFields> readLogfmt(std::string_view line) {
  const std::optional<sorvel::LogfmtFields> fields = parseLogfmt(line);
  if (!fields || formatLogfmt(*fields) != line) return std::nullopt;
  LogfmtFields byKey;
  for (const LogfmtField& field : *fields) byKey.emplace(field.key, field.value);
  return byKey;
}

}  // namespace sorvel::testing
