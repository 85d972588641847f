#pragma once
// The journal's line, logfmt: `ts=TIME event=NAME key=value ...`, a value
// bare when it can be and quoted with escapes when not.  The capture
// program's journal writes it, sorvel-show writes its logfmt lines and
// cursor in it and reads the cursor back, and the tests read the journal.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvel {

// "2026-12-25T01:02:03.456Z": UTC, milliseconds.
std::string journalTimestamp(std::chrono::system_clock::time_point when);

// A logfmt value: bare when it holds only printable bytes other than blank,
// '"' and '='; otherwise in double quotes with \" \\ \n \r \t and \xHH for
// the other control bytes.  Valid UTF-8 passes as it is (names in any
// script); a byte that is not part of valid UTF-8 is written \xHH, so that
// every line is valid UTF-8 whatever a file name holds.
std::string logfmtValue(std::string_view value);
void appendLogfmtValue(std::string& out, std::string_view value);
// " key=value" (no blank before the first field of a line): `key` is one of
// the program's own names, without blank, '=' or '"'.
void appendLogfmtField(std::string& line, std::string_view key, std::string_view value);

struct LogfmtField {
  std::string key;
  std::string value;  // quotes and escapes undone
  bool operator==(const LogfmtField&) const = default;
};
using LogfmtFields = std::vector<LogfmtField>;

// The fields of one line (without its new line), in order; nullopt when the
// line is no logfmt: a key that is empty or holds a blank or '"', a pair
// without '=', a quote left open or followed by other than a blank, a bare
// value holding '"', an escape other than those written, a key given twice.
// Blanks between pairs, before the first and after the last are passed over.
std::optional<LogfmtFields> parseLogfmt(std::string_view line);
// The fields as one line (no new line), each value as logfmtValue writes it.
std::string formatLogfmt(const LogfmtFields& fields);
// The value of `key`, nullptr when the line has none.
const std::string* fieldValue(const LogfmtFields& fields, std::string_view key);

}  // namespace sorvel
