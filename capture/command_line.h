#pragma once
// The program's command line in GNU form (getopt_long): the answers the
// dialogue is to be given, the devices of the two ports, the journal and the
// mode.  Answers are checked the way the dialogue and the open will take them,
// so that a mistake ends the run before anything is opened or drawn.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/capture_file_options.h"
#include "platform/clock.h"
#include "serial/settings.h"

namespace sorvel {

struct CommandLine {
  std::optional<std::string> fileName{};      // -f, --file: the capture file answer
  std::optional<std::string> portSettings{};  // -l, --line: the settings answer
  std::optional<std::string> com1Device{};    // --com1: wins over SORVEL_COM1
  std::optional<std::string> com2Device{};    // --com2: wins over SORVEL_COM2
  std::optional<std::string> eventsFile{};    // --events: the journal, appended to
  bool noScreen = false;                      // --no-screen: no terminal at all
  bool highSpeed = false;                     // --high-speed: speeds past 9600
  bool noReset = false;                       // --no-reset: DTR and RTS never dropped
  CaptureFileOptions captureFiles{};          // --timing, --rotate, --keep
  std::optional<Duration> quietAfter{};       // --quiet-after: journal a line gone quiet
  std::optional<std::string> metricsFile{};   // --metrics: the metrics file, replaced whole
};

enum class CommandAction { Run, Help, Version, Misuse };

struct ParsedCommandLine {
  CommandAction action = CommandAction::Run;
  CommandLine options;
  // For Misuse: one line naming the problem (no program name, no new line).
  std::string problem;
};

// Pure apart from getopt's own globals, which it resets on every call.  An
// option given twice takes its last value.
ParsedCommandLine parseCommandLine(const std::vector<std::string>& arguments);

// Why a --file answer could not be typed to give exactly that name (the
// dialogue drops leading blanks, ends the name at a comma, takes a leading
// double quote as quoting, types only 32..126, holds 255 characters), or
// nullopt when it can.
std::optional<std::string> fileAnswerProblem(std::string_view name);

// Why a --line answer would not open (checked with the program's own options
// appended, as the open checks it, with the speeds the run allows), in words,
// or nullopt when it is good.
std::optional<std::string> settingsAnswerProblem(std::string_view settings,
                                                 SpeedRange speeds = SpeedRange::Standard);

// An argument as messages show it: in single quotes, with C-style escapes
// (\n, \t, \\, \', \xHH) for every byte that is not printable ASCII, so that
// no escape sequence or new line of an argument reaches the terminal.
std::string quotedArgument(std::string_view text);

// The speeds the settings rules take in a run whose command line is `options`.
inline SpeedRange speedRangeOf(const CommandLine& options) {
  return options.highSpeed ? SpeedRange::WithHighSpeeds : SpeedRange::Standard;
}

}  // namespace sorvel
