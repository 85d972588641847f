/*
 * Turns argv into a ShowCommand. The scan applies each option as getopt_long returns it, and the
 * first bad one ends it with a refusal. What remains are operands, which are stripped of timing
 * files and repeats and have their runs of archives sorted. Checks that depend on the whole line,
 * such as help without files or hex with a line format, wait until the scan is over. The scan runs
 * on getopt's global variables, so two threads must not parse at once.
 */
#include "show/command_line.h"

#include <getopt.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <tuple>

#include "formats/archive_name.h"
#include "show/views.h"

namespace sorvel::show {

namespace {

// An option with a short form has its letter as id, so `-f` and `--follow` give the same result.
// The long-only ones start at 256, above every character, and so can't be mistaken for a letter or
// for getopt's '?' and ':'.
enum OptionId : int {
  FollowOption = 'f',
  HelpOption = 'h',
  HexOption = 256,
  SinceOption,
  UntilOption,
  VersionOption,
  FormatOption,
  CursorFileOption,
};

constexpr option kLongOptions[] = {
    {"hex", no_argument, nullptr, HexOption},
    {"since", required_argument, nullptr, SinceOption},
    {"until", required_argument, nullptr, UntilOption},
    {"follow", no_argument, nullptr, FollowOption},
    {"format", required_argument, nullptr, FormatOption},
    {"cursor-file", required_argument, nullptr, CursorFileOption},
    {"help", no_argument, nullptr, HelpOption},
    {"version", no_argument, nullptr, VersionOption},
    {nullptr, 0, nullptr, 0},
};

// Options may follow the file names (`sorvel-show run.bin --hex`); the
// leading ':' makes a missing value ':' and keeps getopt itself quiet.
constexpr char kShortOptions[] = ":fh";

// The option as written: "--name" up to any '=', or "-x".
std::string writtenOption(const char* argument, int shortOption) {
  // `--sinc=5` gives `--sinc`. For a cluster such as `-fx` the argument doesn't tell which letter
  // was refused, so the letter from getopt is used.
  std::string_view text = argument == nullptr ? "" : argument;
  if (text.starts_with("--")) return std::string(text.substr(0, text.find('=')));
  return std::string("-") + static_cast<char>(shortOption);
}

std::string refusal(int result, const char* argument, int shortOption) {
  const std::string written = writtenOption(argument, shortOption);
  if (result == ':') return "option " + quotedSafely(written) + " needs a value";
  // getopt_long answers '?' both for an unknown name and for a value given to an option that takes
  // none, but only in the second case does it leave the option's id in optopt. So `--hex=1` finds
  // its row here, and `--hxe` falls through to unknown.
  for (const option& row : kLongOptions) {
    if (row.name != nullptr && row.val == shortOption && row.has_arg == no_argument) {
      return "option " + quotedSafely(written) + " takes no value";
    }
  }
  return "unknown option " + quotedSafely(written);
}

struct FormatName {
  std::string_view name;
  LineFormat format;
};
constexpr FormatName kFormats[] = {
    {"plain", LineFormat::Plain}, {"json", LineFormat::Json}, {"logfmt", LineFormat::Logfmt}};

// False means a refused value, with `problem` set. The value is null for options that take none,
// so only the cases whose option requires one may read it. An option given twice keeps its last
// value.
bool applyOption(ShowOptions& options, int id, const char* value, std::string& problem) {
  switch (id) {
    case FormatOption:
      for (const FormatName& row : kFormats) {
        if (row.name == value) {
          options.format = row.format;
          return true;
        }
      }
      problem = "--format takes plain, json or logfmt, not " + quotedSafely(value);
      return false;
    case CursorFileOption:
      // An empty name means "none" in ShowOptions, so `--cursor-file=` would otherwise be accepted
      // and then ignored.
      if (*value == '\0') {
        problem = "--cursor-file needs a file name";
        return false;
      }
      options.cursorFile = value;
      return true;
    case HexOption:
      options.layout = Layout::Hex;
      return true;
    case FollowOption:
      options.follow = true;
      return true;
    // ShowOptions::inRange keeps a time equal to since and drops one equal to until, so adjoining
    // ranges don't show a line twice.
    case SinceOption:
    case UntilOption: {
      auto instant = parseInstant(value);
      if (!instant) {
        problem = std::string(id == SinceOption ? "--since" : "--until") + " takes a UTC time such as " +
                  "2026-12-25T10:00:00Z, 2026-12-25T10:00:00.123456+00:00 or 2026-12-25, not " +
                  quotedSafely(value);
        return false;
      }
      (id == SinceOption ? options.since : options.until) = instant;
      return true;
    }
    default:
      return true;
  }
}

}  // namespace

std::string quotedSafely(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    const auto byte = static_cast<std::uint8_t>(c);
    // An unescaped quote inside the text would look like its end: a'b becomes 'a\x27b'.
    if (byte == '\'' || byte == '\t') {
      out += byte == '\t' ? "\\x09" : "\\x27";
    } else {
      appendEscaped(out, byte);
    }
  }
  return out + "'";
}

namespace {

// Where an archive stands among the archives of its capture file:
// `NAME.YYYYMMDDTHHMMSSZ` and `NAME.YYYYMMDDTHHMMSSZ-N` (N from 2) by time,
// then N.
std::optional<ArchivePath> archivePlace(std::string_view name) {
  return parseArchivePath(uncompressedName(name));
}

// A shell's glob sorts names by their bytes: `NAME.T-2.zst` before
// `NAME.T.zst` ('-' before '.'), so compressed archives of one second would
// come out of order.  Each run of archives of one capture file given one
// after the other is put in the order they were made.
void orderArchiveRuns(std::vector<std::string>& files) {
  // Each pass takes one run, [begin, end). A name that is no archive leaves `first` empty and
  // stands as a run of one, so it keeps its place and also parts the archives on either side of
  // it.
  for (std::size_t begin = 0; begin < files.size();) {
    auto first = archivePlace(files[begin]);
    std::size_t end = begin + 1;
    while (first && end < files.size()) {
      auto next = archivePlace(files[end]);
      if (!next || next->base != first->base) break;
      ++end;
    }
    if (end - begin > 1) {
      // Every name in a run of two or more has parsed as an archive, which is why the comparison
      // may dereference archivePlace unchecked.
      std::stable_sort(files.begin() + static_cast<std::ptrdiff_t>(begin),
                       files.begin() + static_cast<std::ptrdiff_t>(end),
                       [](const std::string& a, const std::string& b) {
                         return rotatedBefore(archivePlace(a)->archive, archivePlace(b)->archive);
                       });
    }
    begin = end;
  }
}

}  // namespace

std::vector<std::string> captureOperands(const std::vector<std::string>& operands) {
  std::vector<std::string> files;
  std::vector<std::string_view> seen;
  for (const std::string& operand : operands) {
    const std::string_view name = uncompressedName(operand);
    if (name.ends_with(kTimingSuffix)) continue;
    // Names are compared without `.zst` but kept as given, so the first spelling wins: `a.zst a`
    // keeps `a.zst`.
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    seen.push_back(name);
    files.push_back(operand);
  }
  // Comes after the filtering, since a timing file between two archives would otherwise split
  // their run.
  orderArchiveRuns(files);
  return files;
}

ShowCommand parseShowCommandLine(int argc, char* const argv[]) {
  ShowCommand command;
  bool help = false;
  bool version = false;
  ::optind = 0;  // a fresh scan, also when called more than once (tests)
  ::opterr = 0;
  for (;;) {
    // optind is 0 before the first call, which begins at argument 1. The old index is needed when
    // a refusal doesn't move on: in `-xf` optind stays at 1 when x is refused, so the argument is
    // `previous`. For `--bogus` it goes from 1 to 2, and the argument is 2 - 1.
    const int previous = ::optind == 0 ? 1 : ::optind;
    const int result = ::getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr);
    if (result == -1) break;
    if (result == '?' || result == ':') {
      // getopt has moved past the refused argument: it is the one before.
      const int at = ::optind > previous ? ::optind - 1 : previous;
      command.action = ShowAction::Refuse;
      command.problem = refusal(result, at < argc ? argv[at] : nullptr, ::optopt);
      return command;
    }
    // Only noted here, so a bad option later on the line is still refused.
    help = help || result == HelpOption;
    version = version || result == VersionOption;
    if (!applyOption(command.options, result, ::optarg, command.problem)) {
      command.action = ShowAction::Refuse;
      return command;
    }
  }
  // Comes before the operands are looked at, so `--help` needs no file. Help wins when both are
  // given.
  if (help || version) {
    command.action = help ? ShowAction::Help : ShowAction::Version;
    return command;
  }
  // getopt_long has moved the operands behind the options by now, so they are all from optind on.
  std::vector<std::string> operands(argv + ::optind, argv + argc);
  command.options.files = captureOperands(operands);
  // A repeat always leaves its first copy, so operands that yield no files were all timing files.
  if (command.options.files.empty()) {
    command.action = ShowAction::Refuse;
    command.problem = operands.empty() ? "no capture file given (sorvel-show [OPTION]... FILE...)"
                                       : "only timing files given: name their capture files (the timing file "
                                         "beside each is read with it)";
  } else if (command.options.layout == Layout::Hex && command.options.format != LineFormat::Plain) {
    // Tested after the scan, so the order of the two options doesn't matter.
    command.action = ShowAction::Refuse;
    command.problem = "--format json or logfmt shows lines: it does not go with --hex";
  }
  return command;
}

}  // namespace sorvel::show
