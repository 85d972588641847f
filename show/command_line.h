#pragma once
// The command line of sorvel-show: what to show, in which layout and time
// range, and whether to follow the last file.  A refusal says in one line
// which argument is wrong, with its bytes escaped.

#include <optional>
#include <string>
#include <vector>

#include "show/shipped.h"
#include "show/timing.h"

namespace sorvel::show {

enum class Layout { Lines, Hex };

struct ShowOptions {
  Layout layout = Layout::Lines;
  std::optional<Micros> since;
  std::optional<Micros> until;
  bool follow = false;
  LineFormat format = LineFormat::Plain;
  std::string cursorFile;  // empty: none
  // The capture files in the order given: timing files are left out, and
  // an archive given both plain and compressed is shown once.
  std::vector<std::string> files;

  bool limited() const { return since || until; }
  bool inRange(std::optional<Micros> time) const {
    if (!limited()) return true;
    return time && (!since || *time >= *since) && (!until || *time < *until);
  }
};

enum class ShowAction { Show, Help, Version, Refuse };

struct ShowCommand {
  ShowAction action = ShowAction::Show;
  ShowOptions options;
  std::string problem;  // for Refuse
};

ShowCommand parseShowCommandLine(int argc, char* const argv[]);

// The operands that are capture files: `X.timing` and `X.timing.zst` are
// passed over (a glob such as `run.bin.2026*` takes them too), `X.zst`
// after `X` (or `X` after `X.zst`) is the same archive, kept once, and a run
// of one capture file's archives given together is put in the order they
// were made (a glob puts `NAME.T-2.zst` before `NAME.T.zst`).
std::vector<std::string> captureOperands(const std::vector<std::string>& operands);

// 'text' with every byte a line would escape (and the quote) escaped.
std::string quotedSafely(std::string_view text);

}  // namespace sorvel::show
