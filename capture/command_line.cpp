/*
 * Turns the program's argument list into a set of options, or into one sentence saying why it is
 * refused. getopt_long splits the list, and each option is stored as it is met, with counts,
 * sizes, periods and marks parsed on the spot. Checks that depend on several options, and those on
 * the file name, the line settings and the paths, wait until the whole list is read, so the order
 * of options does not matter to them. Answers meant for the dialogue are held to the dialogue's
 * and the settings parser's own rules, so that a given answer is taken exactly as written. The
 * first problem found ends the work, and user text quoted in a message goes through one escaping
 * function.
 */
#include "capture/command_line.h"

#include <getopt.h>
#include <limits.h>

#include <algorithm>

#include "capture/quiet_watch.h"
#include "capture/texts.h"
#include "channels/channel_entry.h"
#include "channels/channel_table.h"
#include "console/line_input.h"
#include "serial/network_address.h"
#include "serial/settings.h"

namespace sorvel {

namespace {

// Long-only options take values past the range of characters.
enum OptionId : int {
  // An option with a short form uses its character as id, so "-f" and "--file" come back from
  // getopt_long as the same value and share one case in applyOption.
  FileOption = 'f',
  LineOption = 'l',
  HelpOption = 'h',
  // 256 is the first value no unsigned character can have; the ids after it count up from there.
  // refusedShortOption relies on this when it treats values above 255 as long-only options.
  Com1Option = 256,
  Com2Option,
  EventsOption,
  NoScreenOption,
  HighSpeedOption,
  NoResetOption,
  VersionOption,
  TimingOption,
  RotateOption,
  KeepOption,
  KeepSizeOption,
  KeepAgeOption,
  CompressOption,
  QuietAfterOption,
  MarkOption,
  RotateOnOption,
  MetricsOption,
};

// One row per option; a new option is a row here and a case in applyOption.
constexpr option kLongOptions[] = {
    {"file", required_argument, nullptr, FileOption},
    {"line", required_argument, nullptr, LineOption},
    {"com1", required_argument, nullptr, Com1Option},
    {"com2", required_argument, nullptr, Com2Option},
    {"events", required_argument, nullptr, EventsOption},
    {"no-screen", no_argument, nullptr, NoScreenOption},
    {"high-speed", no_argument, nullptr, HighSpeedOption},
    {"no-reset", no_argument, nullptr, NoResetOption},
    {"timing", no_argument, nullptr, TimingOption},
    {"rotate", required_argument, nullptr, RotateOption},
    {"keep", required_argument, nullptr, KeepOption},
    {"keep-size", required_argument, nullptr, KeepSizeOption},
    {"keep-age", required_argument, nullptr, KeepAgeOption},
    {"compress", no_argument, nullptr, CompressOption},
    {"quiet-after", required_argument, nullptr, QuietAfterOption},
    {"mark", required_argument, nullptr, MarkOption},
    {"rotate-on", required_argument, nullptr, RotateOnOption},
    {"metrics", required_argument, nullptr, MetricsOption},
    {"help", no_argument, nullptr, HelpOption},
    {"version", no_argument, nullptr, VersionOption},
    {nullptr, 0, nullptr, 0},
};

// The leading ':' makes a missing value ':' and keeps getopt itself quiet.
constexpr char kShortOptions[] = ":f:l:h";

// The range serves two ends: typingProblem refuses characters outside it, and quotedArgument
// writes them as hex.
constexpr char kTypedFirst = 32;
constexpr char kTypedLast = 126;

std::string quoted(std::string_view text) { return quotedArgument(text); }

struct Escape {
  char byte;
  std::string_view written;
};
// Backslash and single quote are printable but still need a row: without them a quoted text could
// hold what looks like an escape or like its own closing quote. The text a'b is written 'a\'b'.
constexpr Escape kEscapes[] = {{'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"}, {'\\', "\\\\"}, {'\'', "\\'"}};

// Changes only a to z, whatever the locale; other bytes pass through as they are.
char upperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upperAscii(std::string_view text) {
  std::string upper(text);
  // The lambda picks the one-character overload; the bare name would be ambiguous to
  // std::transform.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return upperAscii(c); });
  return upper;
}

// Finds rows by id for short options too, since these have a long row with the same id. The
// pointer is into the static table; null means that no row has the id, as with the 0 getopt leaves
// in optopt for an unknown long name.
const option* longOptionWithId(int id) {
  for (const option& row : kLongOptions) {
    if (row.name != nullptr && row.val == id) return &row;
  }
  return nullptr;
}

// The option as the user wrote it: "--name" up to any '=', or "-x".
std::string writtenOption(std::string_view argument, int shortOption) {
  // "--file=x" gives "--file"; without a '=' find returns npos and substr keeps the whole
  // argument.
  if (argument.starts_with("--")) return std::string(argument.substr(0, argument.find('=')));
  return std::string("-") + static_cast<char>(shortOption);
}

// getopt answers '?' both for an unknown long name and for an abbreviation that fits several, so
// the table is searched again to tell them apart. "--no" fits --no-screen and --no-reset and is
// reported as ambiguous with both names listed.
std::string unknownOptionProblem(std::string_view argument, int shortOption) {
  if (!argument.starts_with("--")) return "unknown option " + quoted(writtenOption(argument, shortOption));
  const std::string name = writtenOption(argument, 0);
  const std::string_view prefix = std::string_view(name).substr(2);
  std::string matches;
  for (const option& row : kLongOptions) {
    if (row.name == nullptr || !std::string_view(row.name).starts_with(prefix)) continue;
    matches += matches.empty() ? "" : ", ";
    matches += std::string("--") + row.name;
  }
  // A comma can only come from the separator, so finding one means at least two names matched. The
  // prefix is empty for an argument such as "--=x"; every name would match it, and it is reported
  // as unknown instead.
  if (!prefix.empty() && matches.find(',') != std::string::npos) {
    return "ambiguous option " + quoted(name) + " (" + matches + ")";
  }
  return "unknown option " + quoted(name);
}

// A '?' for a character that is no short option: getopt refused it as a
// short option, maybe in the middle of a cluster ("-qh"), where the argument
// before optind is not the one it was reading.
bool refusedShortOption(int result, int shortOption) {
  // optopt is 0 after an unknown long name and above 255 for a long-only option, so neither is
  // taken for a short one.
  if (result != '?' || shortOption <= 0 || shortOption > 255) return false;
  // ':' needs its own test because it stands in kShortOptions as a flag for getopt, so the search
  // would find it although "-:" is no option.
  return shortOption == ':' ||
         std::string_view(kShortOptions).find(static_cast<char>(shortOption)) == std::string_view::npos;
}

// What getopt refused, in words.
std::string refusalProblem(int result, std::string_view argument, int shortOption) {
  // Has to come first: for a refused character in a cluster, `argument` may be a different one,
  // and only the character itself can be named reliably.
  if (refusedShortOption(result, shortOption)) {
    return "unknown option " + quoted(std::string("-") + static_cast<char>(shortOption));
  }
  const std::string written = writtenOption(argument, shortOption);
  if (result == ':') return "option " + quoted(written) + " needs a value";
  // A known option without a value reaches this point when one was attached to it, as in
  // "--timing=5".
  const option* known = longOptionWithId(shortOption);
  if (known != nullptr && known->has_arg == no_argument && argument.starts_with("--")) {
    return "option " + quoted(written) + " takes no value";
  }
  return unknownOptionProblem(argument, shortOption);
}

// A value that does not parse stays as the problem to report.
std::optional<std::size_t> keepCount(std::string_view text) {
  // At most nine digits keep std::stoul from throwing on overflow; the largest count is 999999999.
  // Refusing a leading zero rules out 0 itself as well as forms like 007.
  if (text.empty() || text.size() > 9 || text.front() == '0' ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(std::stoul(std::string(text)));
}

// Repeatable: each mark adds to those before it, and two of one name would
// make its journal lines and its count ambiguous.
void applyMark(CaptureFileOptions& files, std::string_view value, std::string& badValue) {
  ParsedMark parsed = parseMark(value);
  if (!parsed.mark) {
    badValue = "--mark " + quoted(value) + ": " + parsed.problem;
    return;
  }
  // Names are compared exactly, so two that differ only in case are two marks.
  for (const MarkDefinition& earlier : files.marks) {
    if (earlier.name == parsed.mark->name) {
      badValue = "--mark " + quoted(value) + ": a mark named " + quoted(earlier.name) + " is given already";
      return;
    }
  }
  files.marks.push_back(std::move(*parsed.mark));
}

// Stores one option. `badValue` left empty means it was taken; any text in it makes the caller
// stop. `value` is null for options declared with no_argument, so a case may read it only if its
// row says required_argument. A repeated option overwrites the earlier value, except --mark and
// --rotate-on, which collect.
void applyOption(CommandLine& options, int id, const char* value, std::string& badValue) {
  switch (id) {
    case QuietAfterOption:
      options.quietAfter = parseQuietPeriod(value);
      if (!options.quietAfter) {
        badValue = "--quiet-after " + quoted(value) +
                   ": the period is a number of seconds, or of minutes or hours with m or h (30s, 10m, 2h), "
                   "from 1s to a week";
      }
      break;
    case TimingOption:
      options.captureFiles.timing = true;
      break;
    case MarkOption:
      applyMark(options.captureFiles, value, badValue);
      break;
    case RotateOnOption:
      // Not checked against the marks yet, since the --mark it names may still follow;
      // captureFileProblem does that at the end.
      options.captureFiles.rotateOn.emplace_back(value);
      break;
    case RotateOption:
      options.captureFiles.rotation = parseRotation(value);
      if (!options.captureFiles.rotation) {
        badValue =
            "--rotate " + quoted(value) + ": not a size (bytes, or with K, M or G) nor daily or hourly";
      }
      break;
    case KeepOption:
      options.captureFiles.keep = keepCount(value);
      if (!options.captureFiles.keep)
        badValue = "--keep " + quoted(value) + ": not a number of archives from 1 up";
      break;
    case KeepSizeOption:
      options.captureFiles.keepSize = parseByteSize(value);
      if (!options.captureFiles.keepSize)
        badValue = "--keep-size " + quoted(value) + ": not a size (bytes, or with K, M or G)";
      break;
    case KeepAgeOption:
      options.captureFiles.keepAge = parseAge(value);
      if (!options.captureFiles.keepAge) {
        badValue = "--keep-age " + quoted(value) +
                   ": not an age with its unit (30d, 12h, 90m, 45s), from 1s to a century";
      }
      break;
    case CompressOption:
      options.captureFiles.compress = true;
      break;
    case FileOption:
      options.fileName = value;
      break;
    case LineOption:
      // Kept as text until all options are read: which speeds are good depends on --high-speed,
      // which may come later.
      options.portSettings = value;
      break;
    case Com1Option:
      options.com1Device = value;
      break;
    case Com2Option:
      options.com2Device = value;
      break;
    case EventsOption:
      options.eventsFile = value;
      break;
    case NoScreenOption:
      options.noScreen = true;
      break;
    case HighSpeedOption:
      options.highSpeed = true;
      break;
    case NoResetOption:
      options.noReset = true;
      break;
    case MetricsOption:
      options.metricsFile = value;
      break;
    // Help and version end here with nothing to store; the parse loop notes them itself.
    default:
      break;
  }
}

// Why `text` typed at a prompt would not be taken as exactly `text`.
std::optional<std::string> typingProblem(std::string_view text, AnswerRule rule) {
  // The empty case must be settled before front() is called further down.
  if (text.empty()) return "the answer is empty";
  // The number in the message is written by hand and has to change along with kMaxLineLength.
  if (text.size() > kMaxLineLength) return "an answer holds at most 255 characters";
  for (char c : text) {
    // Bytes above 127 fail either way: where char is signed they are negative and below the first
    // bound, otherwise they are above the last.
    if (c < kTypedFirst || c > kTypedLast) return "only the characters 32 to 126 can be typed";
  }
  if (text.front() == ' ') return "the dialogue drops leading blanks";
  if (text.front() == '"') return "the dialogue takes a leading double quote as quoting";
  // Runs the dialogue's own rule and compares the result with the text. Leading blanks and quotes
  // have been reported by now, so a difference left here is put down to a comma.
  if (std::string_view(takeAnswer(text, rule)) != text) {
    return "the dialogue ends the name at the first comma";
  }
  return std::nullopt;
}

// Expects the text after "COMn:" already in upper case. The verdict on the whole text and the
// trials of single fields both ask here, so they follow the same parser.
bool parses(const std::string& text, SpeedRange speeds) {
  return tryParseSerialSettings(text, speeds).has_value();
}

// The result has at least one field, even for an empty text, so fields[0] may be read without a
// check. "9600,n," gives three, the last one empty. The views point into the caller's text and
// must not outlive it.
std::vector<std::string_view> fieldsOf(std::string_view text) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t comma = text.find(',');
    fields.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return fields;
    text.remove_prefix(comma + 1);
  }
}

// Leaves out speeds that need --high-speed unless the range includes them, so the message offers
// only what would be accepted now.
std::string speedList(SpeedRange speeds) {
  std::string list;
  for (const SpeedEntry& entry : speedTable) {
    if (entry.needsHighSpeed && speeds != SpeedRange::WithHighSpeeds) continue;
    list += list.empty() ? "" : ", ";
    list += std::to_string(entry.bitsPerSecond);
  }
  return list;
}

// Which field spoils the settings text after "COMn:", for the message only:
// each field is tried alone with good values around it.  Whether the text is
// good is decided by the parser on the whole text, never here.
std::string settingsFieldProblem(std::string_view settings, SpeedRange speeds) {
  const std::string suffix(texts::settingsSuffix);
  const std::vector<std::string_view> fields = fieldsOf(settings);
  // Trials use upper case, as the real parse does, while the messages quote the field as the user
  // wrote it.
  auto field = [&](std::size_t i) { return upperAscii(fields[i]); };
  auto good = [speeds](const std::string& text) { return parses(text, speeds); };
  if (!good(field(0) + ",N,8,1" + suffix)) {
    if (speeds == SpeedRange::WithHighSpeeds) {
      // Takes the last row as the upper limit, so speedTable must end with its fastest speed.
      return "the speed " + quoted(fields[0]) + " is not a whole number of bit/s from 50 to " +
             std::to_string(std::prev(std::end(speedTable))->bitsPerSecond);
    }
    std::string problem = "the speed " + quoted(fields[0]) + " is not one of " + speedList(speeds);
    // A second trial with the wider range decides the advice: --high-speed is suggested only if it
    // would make this speed good.
    if (!parses(field(0) + ",N,8,1" + suffix, SpeedRange::WithHighSpeeds)) return problem;
    return problem + "; --high-speed takes it";
  }
  // The size test comes first because the field may be missing. With "9600,x,8,1" the text tried
  // is "300,X,8,1" and the suffix, so only the parity can be at fault.
  if (fields.size() > 1 && !good("300," + field(1) + ",8,1" + suffix)) {
    return "the parity " + quoted(fields[1]) + " is not one of N, E, O, M, S";
  }
  if (fields.size() > 2 && !good("300,N," + field(2) + ",1" + suffix)) {
    return "the data bits " + quoted(fields[2]) + " are not one of 5, 6, 7, 8";
  }
  if (fields.size() > 3 && !good("300,N,8," + field(3) + suffix)) {
    return "the stop bits " + quoted(fields[3]) + " are not 1 or 2";
  }
  // Missing fields are reported only after those present have passed, so "9600,x" is told about
  // its parity rather than its length.
  if (fields.size() < 4) {
    return "the answer must reach the stop-bits field, as in COM1:9600,n,8,1 "
           "(the program appends options of its own)";
  }
  // Options are tried one at a time with nothing but the suffix beside them, and the first refused
  // one is named.
  for (std::size_t i = 4; i < fields.size(); ++i) {
    if (fields[i].find_first_not_of(' ') == std::string_view::npos) return "an option is empty";
    if (!good("300,N,8,1," + field(i) + suffix)) {
      return "the option " + quoted(fields[i]) + " is not one of PE, RS, LF, CSn, DSn, CDn";
    }
  }
  // Reached when each field passes alone and the parser refuses only their combination.
  return "the settings are malformed";
}

// Case does not matter, and the length compared includes the colon: "com1:9600" passes, "COM1"
// does not.
bool namesSerialPort(std::string_view settings) {
  if (settings.size() < kDeviceNameLength) return false;
  const std::string head = upperAscii(settings.substr(0, kDeviceNameLength));
  return head == "COM1:" || head == "COM2:";
}

// True for any name in the device table followed by whatever else, in either case; a name too
// short to hold a device name counts as a file.
bool namesDevice(std::string_view name) {
  if (name.size() < kDeviceNameLength) return false;
  const std::string head = upperAscii(name.substr(0, kDeviceNameLength));
  return std::any_of(deviceNameTable.begin(), deviceNameTable.end(),
                     [&head](const DeviceRow& row) { return row.name == head; });
}

// A timing file and archives lie beside a disk file; a device has no side.
std::optional<std::string> captureFileProblem(const CommandLine& options) {
  const CaptureFileOptions& files = options.captureFiles;
  // One file per boot keeps, limits and compresses its archives as any rotation does.
  const bool rotates = files.rotation.has_value() || !files.rotateOn.empty();
  for (const auto& [given, option] :
       {std::pair{files.keep.has_value(), "--keep"}, std::pair{files.keepSize.has_value(), "--keep-size"},
        std::pair{files.keepAge.has_value(), "--keep-age"}, std::pair{files.compress, "--compress"}}) {
    // One of --rotate and --rotate-on is enough; the first option in the list above that lacks
    // both is the one reported.
    if (given && !rotates) return std::string(option) + " needs --rotate or --rotate-on";
  }
  for (const std::string& name : files.rotateOn) {
    const bool known = std::any_of(files.marks.begin(), files.marks.end(),
                                   [&name](const MarkDefinition& mark) { return mark.name == name; });
    if (!known) return "--rotate-on " + quoted(name) + ": no --mark of that name";
  }
  // --keep, --keep-size, --keep-age and --compress are not listed: the loop above has made sure
  // they come with --rotate or --rotate-on, which are tested here.
  for (const auto& [given, option] :
       {std::pair{files.timing, "--timing"}, std::pair{files.rotation.has_value(), "--rotate"},
        std::pair{!files.rotateOn.empty(), "--rotate-on"}}) {
    if (!given) continue;
    if (!options.fileName) return std::string(option) + " needs --file naming a disk file";
    if (namesDevice(*options.fileName)) {
      return std::string(option) + " needs --file naming a disk file, not the device " +
             quoted(options.fileName->substr(0, kDeviceNameLength));
    }
  }
  return std::nullopt;
}

// SCRN: and NULL: keep nothing; without a screen SCRN: shows nothing either.
bool discardsEveryByte(std::string_view fileName) {
  if (fileName.size() < kDeviceNameLength) return false;
  const std::string head = upperAscii(fileName.substr(0, kDeviceNameLength));
  return head == "SCRN:" || head == "NULL:";
}

// Must run after the last option is stored, as it weighs options against each other. Returns the
// first problem in a fixed order, not in the order of the command line; nullopt when there is
// none.
std::optional<std::string> valueProblem(const CommandLine& options) {
  if (options.fileName) {
    if (auto problem = fileAnswerProblem(*options.fileName)) {
      return "--file " + quoted(*options.fileName) + ": " + *problem;
    }
  }
  if (options.portSettings) {
    if (auto problem = settingsAnswerProblem(*options.portSettings, speedRangeOf(options))) {
      return "--line " + quoted(*options.portSettings) + ": " + *problem;
    }
  }
  // Holds a reference into `options`, so the row is good only while these loops run.
  struct Named {
    const char* option;
    const std::optional<std::string>& value;
  };
  for (const Named& named :
       {Named{"--com1", options.com1Device}, Named{"--com2", options.com2Device},
        Named{"--events", options.eventsFile}, Named{"--metrics", options.metricsFile}}) {
    if (named.value && named.value->empty()) return std::string("option '") + named.option + "' needs a path";
    // The kernel takes a path only below PATH_MAX bytes with its end.
    if (named.value && named.value->size() >= PATH_MAX) {
      return std::string("option '") + named.option + "': the path is longer than " +
             std::to_string(PATH_MAX - 1) + " bytes";
    }
  }
  for (const Named& named : {Named{"--com1", options.com1Device}, Named{"--com2", options.com2Device}}) {
    // Only texts that announce a network line are parsed as an address, and the result is dropped;
    // any other text is left as a device path.
    if (named.value && namesNetworkLine(*named.value) && !parseNetworkAddress(*named.value)) {
      return std::string(named.option) + " " + quoted(*named.value) +
             ": a console server's port is rfc2217://HOST:PORT (HOST a name, an IPv4 address or [an IPv6 "
             "address])";
    }
  }
  // Besides refusing the command, this guarantees that fileName has a value for the dereference in
  // the next test.
  if (options.noScreen && (!options.fileName || !options.portSettings)) {
    return "--no-screen needs both --file and --line";
  }
  if (options.noScreen && discardsEveryByte(*options.fileName)) {
    return "--file " + quoted(*options.fileName) + " with --no-screen would keep no byte of the capture";
  }
  return captureFileProblem(options);
}

}  // namespace

// The result holds only characters 32 to 126, so a control character in an argument cannot act on
// the terminal or break the line of a message. The bytes C3 A9 come out as \xC3\xA9.
std::string quotedArgument(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "'";
  for (char c : text) {
    const auto* const escape =
        std::find_if(std::begin(kEscapes), std::end(kEscapes), [c](const Escape& e) { return e.byte == c; });
    // The shift and the index into kHex need the unsigned value; a negative char would index
    // before the table.
    const auto byte = static_cast<unsigned char>(c);
    // Looked up before the range test, so that a line feed is written \n and not \x0A.
    if (escape != std::end(kEscapes)) {
      out += escape->written;
    } else if (byte < kTypedFirst || byte > kTypedLast) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::optional<std::string> fileAnswerProblem(std::string_view name) {
  return typingProblem(name, AnswerRule::FirstField);
}

// Checks run from plain to costly: characters, port name, length, then the parser. nullopt means
// the settings are good for the given speed range.
std::optional<std::string> settingsAnswerProblem(std::string_view settings, SpeedRange speeds) {
  if (auto problem = typingProblem(settings, AnswerRule::WholeLine)) return problem;
  if (!namesSerialPort(settings)) return "the settings must begin with COM1: or COM2:";
  // The open takes a name of at most 255 characters, the program's own
  // options included: a longer answer would be cut before it is parsed.
  constexpr std::size_t kLongestSettings = ChannelTable::kMaxNameLength - texts::settingsSuffix.size();
  if (settings.size() > kLongestSettings) {
    return "the settings hold at most " + std::to_string(kLongestSettings) +
           " characters (the program appends " + std::to_string(texts::settingsSuffix.size()) +
           " of its own)";
  }
  // Exactly the text the open parses: the rest in upper case and the suffix.
  const std::string_view rest = settings.substr(kDeviceNameLength);
  // For "com1:9600,n,8,1" the text parsed is "9600,N,8,1" followed by the suffix. The port name is
  // cut off first, as the parser takes only what comes after it.
  if (parses(upperAscii(rest) + std::string(texts::settingsSuffix), speeds)) return std::nullopt;
  return settingsFieldProblem(rest, speeds);
}

// The first element is taken as the program's name and skipped by getopt. A refused option or a
// stray argument wins over --help and --version, and help wins over version.
ParsedCommandLine parseCommandLine(const std::vector<std::string>& arguments) {
  std::vector<std::string> copies(arguments);  // getopt permutes what it is given
  std::vector<char*> argv;
  argv.reserve(copies.size() + 1);
  // The pointers lead into `copies`, which must therefore not be resized or go away while getopt
  // runs.
  for (std::string& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(copies.size());

  ParsedCommandLine parsed;
  bool help = false;
  bool version = false;
  // getopt keeps its place in global variables, so two parses must not run at the same time.
  optind = 0;  // glibc: start afresh, whatever an earlier parse left
  opterr = 0;
  for (;;) {
    const int result = getopt_long(argc, argv.data(), kShortOptions, kLongOptions, nullptr);
    if (result == -1) break;
    if (result == '?' || result == ':') {
      parsed.action = CommandAction::Misuse;
      // After a refusal optind has normally moved past the argument, hence the one before it;
      // refusalProblem deals with clusters, where that does not hold.
      parsed.problem = refusalProblem(result, argv[static_cast<std::size_t>(optind - 1)], optopt);
      return parsed;
    }
    // Only noted, not acted on, so that a bad option after --help is still reported.
    help = help || result == HelpOption;
    version = version || result == VersionOption;
    std::string badValue;
    applyOption(parsed.options, result, optarg, badValue);
    if (!badValue.empty()) {
      parsed.action = CommandAction::Misuse;
      parsed.problem = badValue;
      return parsed;
    }
  }
  // getopt has moved arguments that are no options to the end, so optind now points at the first
  // of them, wherever it was written.
  if (optind < argc) {
    parsed.action = CommandAction::Misuse;
    parsed.problem = "unexpected argument " + quoted(argv[static_cast<std::size_t>(optind)]) +
                     ": name the device with --com1";
    return parsed;
  }
  // Comes before valueProblem, so "--help --no-screen" shows the help instead of complaining about
  // the missing --file and --line.
  if (help || version) {
    parsed.action = help ? CommandAction::Help : CommandAction::Version;
    return parsed;
  }
  if (auto problem = valueProblem(parsed.options)) {
    parsed.action = CommandAction::Misuse;
    parsed.problem = *problem;
  }
  return parsed;
}

}  // namespace sorvel
