#pragma once
// The command line of sorvel-show: what to show, in which layout and time
// range, and whether to follow the last file.  A refusal says in one line
// which argument is wrong, with its bytes escaped.

#include <optional>
#include <string>
#include <vector>

#include "show/timing.h"

namespace sorvel::show {

enum class Layout { Lines, Hex };

struct ShowOptions {
  Layout layout = Layout::Lines;
  std::optional<Micros> since;
  std::optional<Micros> until;
  bool follow = false;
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

// 'text' with every byte a line would escape (and the quote) escaped.
std::string quotedSafely(std::string_view text);

}  // namespace sorvel::show
