/*
 * Keeps the running figures of one capture run and turns them into Prometheus text on request. Two
 * inputs feed the model: onEvent takes journal lines and moves the pass, error, mark, rotation and
 * quiet state, while onBytes adds written bytes and their time. The line counts as up from a
 * capture event until an error with a numeric code or the end event. render only reads this state,
 * so it can be called at any point and as often as wanted. Nothing here takes a lock, so these
 * calls must not overlap.
 */
#include "capture/metrics.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>

namespace sorvel {

namespace {

struct Family {
  std::string_view name;
  std::string_view type;
  std::string_view help;
};

constexpr Family kCapturedBytes{"sorvel_captured_bytes_total", "counter",
                                "Bytes written to the capture file since the program started."};
constexpr Family kLineUp{"sorvel_line_up", "gauge", "1 while a pass captures from the line, else 0."};
constexpr Family kLastByte{"sorvel_last_byte_timestamp_seconds", "gauge",
                           "UTC time of the last byte written to the capture file (Unix seconds)."};
constexpr Family kPasses{"sorvel_passes_total", "counter", "Capture passes begun (event=capture)."};
constexpr Family kErrors{"sorvel_errors_total", "counter", "Failures of a pass, by the system's error code."};
constexpr Family kLineErrors{"sorvel_line_errors_total", "counter", "Errors seen on the line, by kind."};
constexpr Family kQuiet{"sorvel_quiet", "gauge",
                        "1 while the line has sent nothing for the --quiet-after period."};
constexpr Family kRotations{"sorvel_rotations_total", "counter",
                            "Rotations of the capture file into an archive."};
constexpr Family kArchiveBytes{"sorvel_archive_bytes", "gauge",
                               "Bytes of the capture file's archives on disk."};
constexpr Family kMarks{"sorvel_marks_total", "counter",
                        "Lines of the capture that a --mark matched, by mark."};

// The journal's line error counts, one key per kind after "run-" (the run's
// totals: before a pass on event=capture, the whole run's on event=end) or
// "pass-" (a pass's own, on its event=error and on event=end).
constexpr std::array<std::string_view, kLineErrorKindCount> kLineErrorKeys{
    "breaks", "framing", "parity", "overruns", "overflows",
};

// Accepts a value only if all of it is decimal digits that fit 64 bits: "12" gives 12, while "",
// "-1", "12x" and an overflowing number give nullopt. Callers can thus tell an absent or malformed
// count from a real 0.
std::optional<std::uint64_t> numberOf(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, failure] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (failure != std::errc{} || end != text->data() + text->size()) return std::nullopt;
  return value;
}

void header(std::string& out, const Family& family) {
  out.append("# HELP ").append(family.name).append(" ").append(family.help).append("\n");
  out.append("# TYPE ").append(family.name).append(" ").append(family.type).append("\n");
}

// One sample: NAME{device="...",EXTRA} VALUE.
void sample(std::string& out, const Family& family, const std::string& labels, std::string_view value) {
  out.append(family.name).append("{").append(labels).append("} ").append(value).append("\n");
}

void sample(std::string& out, const Family& family, const std::string& labels, std::uint64_t value) {
  sample(out, family, labels, std::to_string(value));
}

// The fraction is padded to three digits because it is a decimal part: 1700000000050 ms becomes
// "1700000000.050", where an unpadded 50 would read as half a second.
std::string secondsText(std::chrono::system_clock::time_point when) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%lld.%03lld", static_cast<long long>(millis / 1000),
                static_cast<long long>(millis % 1000));
  return text.data();
}

}  // namespace

// Each input character is looked at once, so the backslashes added here are not escaped again.
// Without this, a quote or newline in a device path or name would end the label or the sample line
// early.
std::string metricsLabelValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
        break;
    }
  }
  return out;
}

MetricsModel::MetricsModel(std::string device, bool quietTracked, const std::vector<std::string>& marks)
    : device_(std::move(device)), quietTracked_(quietTracked) {
  // Starting at 0 gives a mark that has not matched yet a sample too, instead of a series that
  // first appears at its first match.
  for (const std::string& mark : marks) marks_[mark] = 0;
}

void MetricsModel::onEvent(const JournalLine& line) {
  const std::string& event = line.event();
  if (event == "capture") {
    ++passes_;
    lineUp_ = true;
    quiet_ = false;
  } else if (event == "error") {
    // A failure of a pass has its code; the journal's own losses have none.
    if (const auto code = numberOf(line.value("code"))) {
      // An error line without a numeric code leaves the line up. With one, code=5 and repeated=3
      // adds 3 under code 5; without a readable "repeated" it adds 1.
      lineUp_ = false;
      quiet_ = false;
      // A line folding repeats stands for that many tries.
      errorsByCode_[*code] += numberOf(line.value("repeated")).value_or(1);
    }
  } else if (event == "mark") {
    if (const auto name = line.value("name")) ++marks_[std::string(*name)];
  } else if (event == "rotate") {
    ++rotations_;
  } else if (event == "quiet" || event == "active") {
    quiet_ = event == "quiet";
  } else if (event == "end") {
    // The larger byte count wins below: 900 counted and bytes=1000 on the end line gives 1000, and
    // a missing or malformed "bytes" counts as 0 and changes nothing.
    lineUp_ = false;
    quiet_ = false;
    // The run's whole count, with the bytes the end took from the ring.
    capturedBytes_ = std::max(capturedBytes_, numberOf(line.value("bytes")).value_or(0));
  }
  // Runs for every event, whatever its name; a line with none of the error keys leaves the counts
  // as they are.
  takeLineErrorCounts(line);
}

// The run's totals as the journal last gave them, plus the counts of the
// pass that failed since; a counter never goes back.
void MetricsModel::takeLineErrorCounts(const JournalLine& line) {
  // Traced for one kind: run-breaks=5 sets base and count to 5, a later pass-breaks=2 shows 7, and
  // the next run-breaks=7 moves the base to 7 with the count still 7. The run key is tried first,
  // so a line carrying both does not add the pass on top of a total.
  for (std::size_t kind = 0; kind < kLineErrorKindCount; ++kind) {
    const std::string key(kLineErrorKeys[kind]);
    if (const auto run = numberOf(line.value("run-" + key))) {
      runLineErrors_[kind] = *run;
      lineErrors_[kind] = std::max(lineErrors_[kind], *run);
    } else if (const auto pass = numberOf(line.value("pass-" + key))) {
      lineErrors_[kind] = std::max(lineErrors_[kind], runLineErrors_[kind] + *pass);
    }
  }
}

void MetricsModel::onBytes(std::uint64_t count, std::chrono::system_clock::time_point when) noexcept {
  // An empty write must not move the last-byte time, or a silent line would look alive.
  if (count == 0) return;
  capturedBytes_ += count;
  lastByte_ = when;
}

std::string MetricsModel::render() const {
  const std::string device = "device=\"" + metricsLabelValue(device_) + "\"";
  std::string out;
  header(out, kCapturedBytes);
  sample(out, kCapturedBytes, device, capturedBytes_);
  header(out, kLineUp);
  sample(out, kLineUp, device, lineUp_ ? 1 : 0);
  header(out, kLastByte);
  // No sample until a byte came: a time of 0 would read as fifty years quiet.
  if (lastByte_) sample(out, kLastByte, device, secondsText(*lastByte_));
  header(out, kPasses);
  sample(out, kPasses, device, passes_);
  header(out, kErrors);
  // Only codes that have occurred get a sample; before the first failure the family is just its
  // header.
  for (const auto& [code, count] : errorsByCode_) {
    sample(out, kErrors, device + ",code=\"" + std::to_string(code) + "\"", count);
  }
  header(out, kLineErrors);
  // The same index picks the label here and the journal key in takeLineErrorCounts, so
  // kLineErrorKinds and kLineErrorKeys must list the kinds in the same order.
  for (std::size_t kind = 0; kind < kLineErrorKindCount; ++kind) {
    sample(out, kLineErrors, device + ",kind=\"" + std::string(kLineErrorKinds[kind]) + "\"",
           lineErrors_[kind]);
  }
  // Left out entirely when quiet is not tracked, since a constant 0 would claim the line is being
  // watched for silence.
  if (quietTracked_) {
    header(out, kQuiet);
    sample(out, kQuiet, device, quiet_ ? 1 : 0);
  }
  header(out, kRotations);
  sample(out, kRotations, device, rotations_);
  header(out, kArchiveBytes);
  sample(out, kArchiveBytes, device, archiveBytes_);
  if (!marks_.empty()) {
    header(out, kMarks);
    for (const auto& [mark, count] : marks_) {
      sample(out, kMarks, device + ",mark=\"" + metricsLabelValue(mark) + "\"", count);
    }
  }
  return out;
}

}  // namespace sorvel
