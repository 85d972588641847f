// The command line: GNU forms of every option, what a misuse says, and the
// answers refused because the dialogue or the open would not take them as given.

#include "capture/command_line.h"

#include <gtest/gtest.h>
#include <limits.h>

#include <string>
#include <vector>

namespace sorvel {
namespace {

// Runs the parser on the bare options of a test row. The list is taken by value, so adding the
// program name below changes only this copy and the row stays intact for its failure messages.
ParsedCommandLine parse(std::vector<std::string> arguments) {
  // Element 0 stands for the program name, as in argv, and is not read as an option. Without it
  // the first real argument would sit in that place.
  arguments.insert(arguments.begin(), "sorvel");
  return parseCommandLine(arguments);
}

// Each row gives one spelling and the options it must produce. Rows that repeat an option pin down
// that the last value wins, and the row with '-f' before '-l' that a needed value is taken
// whatever it looks like.
TEST(CommandLine, TakesEveryOptionInEachGnuForm) {
  struct Case {
    std::vector<std::string> arguments;
    // Fields a row does not name keep the defaults of CommandLine, so a row also checks that its
    // options disturb none of the other compared fields. The first row, with no arguments, expects
    // nothing but defaults.
    CommandLine expected;
  };
  // The settings must pass the parser's own check, since a --line that it refuses turns the whole
  // command line into a misuse. This one has a listed speed and reaches the stop-bits field.
  const std::string line = "COM1:9600,n,8,1";
  const Case cases[] = {
      {{}, {}},
      {{"-f", "run.bin"}, {.fileName = "run.bin"}},
      {{"-frun.bin"}, {.fileName = "run.bin"}},
      {{"--file", "run.bin"}, {.fileName = "run.bin"}},
      {{"--file=run.bin"}, {.fileName = "run.bin"}},
      {{"--fi=run.bin"}, {.fileName = "run.bin"}},  // a unique abbreviation
      {{"-l", line}, {.portSettings = line}},
      {{"--line=" + line}, {.portSettings = line}},
      {{"--com1", "/dev/ttyUSB0", "--com2=/dev/ttyUSB1"},
       {.com1Device = "/dev/ttyUSB0", .com2Device = "/dev/ttyUSB1"}},
      {{"--events", "/var/log/run.log"}, {.eventsFile = "/var/log/run.log"}},
      {{"--no-screen", "-f", "a", "-l", line}, {.fileName = "a", .portSettings = line, .noScreen = true}},
      {{"-f", "first", "-f", "second"}, {.fileName = "second"}},
      {{"-f", "-l"}, {.fileName = "-l"}},  // a value may begin with a hyphen
      {{"--file", "a", "--"}, {.fileName = "a"}},
      {{"--high-speed"}, {.highSpeed = true}},
      {{"--no-reset"}, {.noReset = true}},
      // The speed range is known before the settings are checked, whatever the order.
      {{"--line", "COM1:115200,n,8,1", "--high-speed"},
       {.portSettings = "COM1:115200,n,8,1", .highSpeed = true}},
      {{"--quiet-after", "10m"}, {.quietAfter = std::chrono::minutes(10)}},
      {{"--quiet-after=30s"}, {.quietAfter = std::chrono::seconds(30)}},
  };
  for (const Case& c : cases) {
    // The joined arguments label any failure in this row. Without them, the field comparisons
    // below would not tell which row of the table they belong to.
    std::string shown;
    for (const std::string& a : c.arguments) shown += a + " ";
    SCOPED_TRACE(shown);
    const ParsedCommandLine parsed = parse(c.arguments);
    // An ASSERT leaves the whole test, so a row that is refused stops the rows after it too. The
    // parser's message is printed, which says why it was refused.
    ASSERT_EQ(parsed.action, CommandAction::Run) << parsed.problem;
    // Options are compared field by field, so a new field of CommandLine needs its own line here.
    // The capture file options are compared in TheCaptureFileOptionsNeedADiskFile instead.
    EXPECT_EQ(parsed.options.fileName, c.expected.fileName);
    EXPECT_EQ(parsed.options.portSettings, c.expected.portSettings);
    EXPECT_EQ(parsed.options.com1Device, c.expected.com1Device);
    EXPECT_EQ(parsed.options.com2Device, c.expected.com2Device);
    EXPECT_EQ(parsed.options.eventsFile, c.expected.eventsFile);
    EXPECT_EQ(parsed.options.noScreen, c.expected.noScreen);
    EXPECT_EQ(parsed.options.highSpeed, c.expected.highSpeed);
    EXPECT_EQ(parsed.options.noReset, c.expected.noReset);
    // Durations compare by length, not by unit: '10m' equals minutes(10), and '30s' equals
    // seconds(30).
    EXPECT_EQ(parsed.options.quietAfter, c.expected.quietAfter);
  }
}

// Two sets of speeds are checked: a fixed list of ten without --high-speed, and each whole number
// from 50 to 4000000 with it. The advice to use the option appears only when the option would
// really help.
TEST(CommandLine, SpeedsPastTheOldRulesNeedHighSpeed) {
  // 115200 is not in the list but lies between 50 and 4000000, so the message ends with the
  // advice. The option and its quoted value come first, then the reason.
  EXPECT_EQ(parse({"--line", "COM1:115200,n,8,1"}).problem,
            "--line 'COM1:115200,n,8,1': the speed '115200' is not one of 75, 110, 150, 300, 600, 1200, "
            "1800, 2400, 4800, 9600; --high-speed takes it");
  // 74880 is no common serial rate, yet it gets the same advice, because the wider rule is a range
  // and not a longer list.
  EXPECT_EQ(parse({"--line", "COM1:74880,n,8,1"}).problem,
            "--line 'COM1:74880,n,8,1': the speed '74880' is not one of 75, 110, 150, 300, 600, 1200, "
            "1800, 2400, 4800, 9600; --high-speed takes it");
  // The upper end belongs to the range: 4000000 is taken here, and 4000001 is refused below.
  EXPECT_EQ(parse({"--high-speed", "--line", "COM1:4000000,n,8,1"}).action, CommandAction::Run);
  // Any whole number of bit/s: the boot ROM's 74880, a printer's 250000.
  for (const char* line : {"COM1:14400,n,8,1", "COM1:74880,n,8,1", "COM1:250000,n,8,1", "COM1:500000,n,8,1",
                           "COM1:576000,n,8,1", "COM1:50,n,8,1"}) {
    // The row with 50 is the lower end of the range. Each line is printed on failure because the
    // loop sets no trace.
    EXPECT_EQ(parse({"--high-speed", "--line", line}).action, CommandAction::Run) << line;
  }
  // One below the lower end. With --high-speed given, the message states the range instead of the
  // list, and offers no further option.
  EXPECT_EQ(parse({"--high-speed", "--line", "COM1:49,n,8,1"}).problem,
            "--line 'COM1:49,n,8,1': the speed '49' is not a whole number of bit/s from 50 to 4000000");
  // One above the upper end, so the two refusals and the accepted 50 and 4000000 fix both limits
  // exactly.
  EXPECT_EQ(parse({"--high-speed", "--line", "COM1:4000001,n,8,1"}).problem,
            "--line 'COM1:4000001,n,8,1': the speed '4000001' is not a whole number of bit/s from 50 to "
            "4000000");
  // A speed that no rule takes gets no advice to try --high-speed.
  EXPECT_EQ(parse({"--line", "COM1:9700000,n,8,1"}).problem,
            "--line 'COM1:9700000,n,8,1': the speed '9700000' is not one of 75, 110, 150, 300, 600, 1200, "
            "1800, 2400, 4800, 9600");
}

// Help and version are answered only once the whole line has been scanned for unknown options and
// stray arguments. They do win over complaints about what the options mean together or hold.
TEST(CommandLine, HelpAndVersionWinOverOtherOptionsButNotOverMisuse) {
  EXPECT_EQ(parse({"--help"}).action, CommandAction::Help);
  EXPECT_EQ(parse({"-h"}).action, CommandAction::Help);
  EXPECT_EQ(parse({"--version"}).action, CommandAction::Version);
  // --no-screen without --file and --line is a misuse by itself, but the request for help comes
  // before that check.
  EXPECT_EQ(parse({"--no-screen", "--help"}).action, CommandAction::Help);
  // 'COM1:9600' stops short of the stop-bits field and would be refused in a run. Here the version
  // is still the answer, so a bad value does not block it.
  EXPECT_EQ(parse({"--line", "COM1:9600", "--version"}).action, CommandAction::Version);
  // The unknown option stands after --help and still makes a misuse, so the scan must not stop at
  // the first --help it meets.
  EXPECT_EQ(parse({"--help", "--bogus"}).action, CommandAction::Misuse);
  EXPECT_EQ(parse({"--help", "stray"}).action, CommandAction::Misuse);
}

// The rows cover unknown and ambiguous options, wrong or absent values, options that need one
// another, and arguments with bytes a terminal would act on. The full message is compared, so a
// change of wording must be made here too.
TEST(CommandLine, MisuseNamesTheProblemInOneLine) {
  struct Case {
    std::vector<std::string> arguments;
    // The text as the parser returns it, with no program name in front and no line end.
    std::string problem;
  };
  // In the '--co' row three options share the beginning, so all three are listed, whereas '--fi'
  // above fits just one. In the last two rows the path is PATH_MAX bytes long, 4096 on Linux. That
  // is one more than the 4095 allowed, as PATH_MAX counts the closing null byte.
  const Case cases[] = {
      {{"/dev/ttyUSB0"}, "unexpected argument '/dev/ttyUSB0': name the device with --com1"},
      {{"--", "-f"}, "unexpected argument '-f': name the device with --com1"},
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"--bogus=1"}, "unknown option '--bogus'"},
      {{"-x"}, "unknown option '-x'"},
      {{"--co=/dev/x"}, "ambiguous option '--co' (--com1, --com2, --compress)"},
      {{"--file"}, "option '--file' needs a value"},
      {{"-f"}, "option '-f' needs a value"},
      {{"--events"}, "option '--events' needs a value"},
      {{"--no-screen=yes"}, "option '--no-screen' takes no value"},
      {{"--com1="}, "option '--com1' needs a path"},
      {{"--events="}, "option '--events' needs a path"},
      {{"--com1", "rfc2217://host"},
       "--com1 'rfc2217://host': a console server's port is rfc2217://HOST:PORT (HOST a name, an IPv4 "
       "address or [an IPv6 address])"},
      {{"--com2=RFC2217://::1:2217"},
       "--com2 'RFC2217://::1:2217': a console server's port is rfc2217://HOST:PORT (HOST a name, an IPv4 "
       "address or [an IPv6 address])"},
      {{"--no-screen", "--file", "a"}, "--no-screen needs both --file and --line"},
      {{"--no-screen", "--line", "COM1:9600,n,8,1"}, "--no-screen needs both --file and --line"},
      {{"--file", "a,b"}, "--file 'a,b': the dialogue ends the name at the first comma"},
      {{"--line", "COM1:9600,n,8"},
       "--line 'COM1:9600,n,8': the answer must reach the stop-bits field, as in COM1:9600,n,8,1 "
       "(the program appends options of its own)"},
      {{"--timing"}, "--timing needs --file naming a disk file"},
      {{"--rotate", "1M"}, "--rotate needs --file naming a disk file"},
      {{"--timing", "--file", "scrn:"}, "--timing needs --file naming a disk file, not the device 'scrn:'"},
      {{"--rotate=daily", "-f", "NULL:"}, "--rotate needs --file naming a disk file, not the device 'NULL:'"},
      {{"--rotate", "1M", "-f", "LPT1:x"},
       "--rotate needs --file naming a disk file, not the device 'LPT1:'"},
      {{"--timing", "-f", "COM1:9600"}, "--timing needs --file naming a disk file, not the device 'COM1:'"},
      {{"--rotate", "10MB", "-f", "a"},
       "--rotate '10MB': not a size (bytes, or with K, M or G) nor daily or hourly"},
      {{"--rotate", "0", "-f", "a"},
       "--rotate '0': not a size (bytes, or with K, M or G) nor daily or hourly"},
      {{"--rotate"}, "option '--rotate' needs a value"},
      {{"--keep", "3", "-f", "a"}, "--keep needs --rotate or --rotate-on"},
      {{"--keep", "0", "--rotate", "1K", "-f", "a"}, "--keep '0': not a number of archives from 1 up"},
      {{"--keep", "-1", "--rotate", "1K", "-f", "a"}, "--keep '-1': not a number of archives from 1 up"},
      {{"--keep", "two", "--rotate", "1K", "-f", "a"}, "--keep 'two': not a number of archives from 1 up"},
      {{"--compress", "-f", "a"}, "--compress needs --rotate or --rotate-on"},
      {{"--keep-size", "1G", "-f", "a"}, "--keep-size needs --rotate or --rotate-on"},
      {{"--keep-age", "30d", "-f", "a"}, "--keep-age needs --rotate or --rotate-on"},
      {{"--keep-size", "0", "--rotate", "1K", "-f", "a"},
       "--keep-size '0': not a size (bytes, or with K, M or G)"},
      {{"--keep-size", "1T", "--rotate", "1K", "-f", "a"},
       "--keep-size '1T': not a size (bytes, or with K, M or G)"},
      {{"--keep-age", "30", "--rotate", "1K", "-f", "a"},
       "--keep-age '30': not an age with its unit (30d, 12h, 90m, 45s), from 1s to a century"},
      {{"--keep-age", "0d", "--rotate", "1K", "-f", "a"},
       "--keep-age '0d': not an age with its unit (30d, 12h, 90m, 45s), from 1s to a century"},
      {{"--keep-age", "99999999999d", "--rotate", "1K", "-f", "a"},
       "--keep-age '99999999999d': not an age with its unit (30d, 12h, 90m, 45s), from 1s to a century"},
      {{"--compress=yes", "--rotate", "1K", "-f", "a"}, "option '--compress' takes no value"},
      {{"--timing=yes", "-f", "a"}, "option '--timing' takes no value"},
      // An unknown short option inside a cluster is the one named, wherever the cluster stands.
      {{"-qh"}, "unknown option '-q'"},
      {{"-hq"}, "unknown option '-q'"},
      {{"--no-screen", "-qh"}, "unknown option '-q'"},
      {{"--file=a", "-hq"}, "unknown option '-q'"},
      {{"-h:"}, "unknown option '-:'"},
      {{"--help=x"}, "option '--help' takes no value"},
      // Arguments are shown quoted, no control byte reaching the terminal.
      {{"/dev/\x1B[2Jtty"}, "unexpected argument '/dev/\\x1B[2Jtty': name the device with --com1"},
      {{"two\nlines"}, "unexpected argument 'two\\nlines': name the device with --com1"},
      {{"it's\\"}, R"(unexpected argument 'it\'s\\': name the device with --com1)"},
      {{"-\x07"}, "unknown option '-\\x07'"},
      {{"--\x1B"}, "unknown option '--\\x1B'"},
      {{"--quiet-after", "10x"},
       "--quiet-after '10x': the period is a number of seconds, or of minutes or hours with m or h (30s, "
       "10m, 2h), "
       "from 1s to a week"},
      {{"--quiet-after", "0"},
       "--quiet-after '0': the period is a number of seconds, or of minutes or hours with m or h (30s, 10m, "
       "2h), "
       "from 1s to a week"},
      // Nothing kept while the journal would count every byte captured.
      {{"--no-screen", "--file", "SCRN:", "--line", "COM1:9600,n,8,1"},
       "--file 'SCRN:' with --no-screen would keep no byte of the capture"},
      {{"--no-screen", "--file", "null:", "--line", "COM1:9600,n,8,1"},
       "--file 'null:' with --no-screen would keep no byte of the capture"},
      {{"--com1", std::string(PATH_MAX, 'd')}, "option '--com1': the path is longer than 4095 bytes"},
      {{"--events", "/" + std::string(PATH_MAX - 1, 'e')},
       "option '--events': the path is longer than 4095 bytes"},
  };
  for (const Case& c : cases) {
    // Only the first argument labels the row, cut to 40 characters. Each row therefore needs at
    // least one argument, since front() on an empty list is undefined. Rows that begin with the
    // same option share a label, and the message comparison tells them apart.
    SCOPED_TRACE(c.arguments.front().substr(0, 40));
    const ParsedCommandLine parsed = parse(c.arguments);
    // EXPECT rather than ASSERT, so one wrong row does not hide the results of the rows after it.
    EXPECT_EQ(parsed.action, CommandAction::Misuse);
    EXPECT_EQ(parsed.problem, c.problem);
    // This holds even for the argument 'two\nlines', whose line break is shown as a backslash and
    // an n. A raw one would split the message over two lines.
    EXPECT_EQ(parsed.problem.find('\n'), std::string::npos);
  }
}

// A name, an IPv4 address and a bracketed IPv6 address are each taken with a port. The misuse
// table holds the opposite cases: no port at all, and an IPv6 address without brackets, where its
// colons could not be told from the one before the port.
TEST(CommandLine, TakesAConsoleServersPortAsTheDevice) {
  for (const char* device :
       {"rfc2217://console.lab:7001", "rfc2217://192.0.2.9:2217", "rfc2217://[::1]:2217"}) {
    const ParsedCommandLine parsed = parse({"--com1", device});
    EXPECT_EQ(parsed.action, CommandAction::Run) << device;
    // The address is kept exactly as typed, with its scheme, brackets and port.
    EXPECT_EQ(parsed.options.com1Device, device);
  }
}

// These are the accepted uses of the options for the capture file. Their refusals, such as --keep
// without a rotation or --timing with a device, stand in the misuse table.
TEST(CommandLine, TheCaptureFileOptionsNeedADiskFile) {
  struct Case {
    std::vector<std::string> arguments;
    // Only the capture file part is compared, with its defaults for whatever a row leaves out.
    CaptureFileOptions expected;
  };
  // K, M and G are powers of 1024: '4K' gives 4096, '1M' gives 1 << 20 and '2G' gives 2 << 30,
  // written with ull because it does not fit a 32-bit int. Hourly and daily rules carry the size
  // 0. The last rows begin with 'scrn.' and 'dir/C', neither of which is a device, while 'LPT1:x'
  // in the misuse table begins with 'LPT1:' and is refused.
  const Case cases[] = {
      {{"-f", "run.bin"}, {}},
      {{"-f", "run.bin", "--timing"}, {.timing = true}},
      {{"--rotate=4K", "-f", "run.bin"}, {.rotation = RotationRule{RotationRule::Kind::Size, 4096}}},
      {{"-f", "run.bin", "--rotate", "hourly", "--keep", "24", "--timing"},
       {.timing = true, .rotation = RotationRule{RotationRule::Kind::Hourly, 0}, .keep = 24}},
      {{"-f", "run.bin", "--rotate", "daily", "--compress", "--keep-size", "2G", "--keep-age", "30d"},
       {.rotation = RotationRule{RotationRule::Kind::Daily, 0},
        .keepSize = 2ull << 30,
        .keepAge = std::chrono::hours(24 * 30),
        .compress = true}},
      {{"-f", "run.bin", "--rotate", "1M", "--keep-age", "90m", "--keep", "3"},
       {.rotation = RotationRule{RotationRule::Kind::Size, 1u << 20},
        .keep = 3,
        .keepAge = std::chrono::minutes(90)}},
      // Only the first five characters name a device, as when the file opens.
      {{"-f", "scrn.bin", "--timing"}, {.timing = true}},
      {{"-f", "dir/COM1:", "--timing"}, {.timing = true}},
  };
  for (const Case& c : cases) {
    const ParsedCommandLine parsed = parse(c.arguments);
    ASSERT_EQ(parsed.action, CommandAction::Run) << parsed.problem;
    // The reference points into `parsed`, which lives until the end of this pass of the loop.
    const CaptureFileOptions& got = parsed.options.captureFiles;
    EXPECT_EQ(got.timing, c.expected.timing);
    // Both sides must agree on having a rotation before either is read. This has to be an ASSERT:
    // if the parser gave a rotation the row does not expect, the block below would read an empty
    // optional.
    ASSERT_EQ(got.rotation.has_value(), c.expected.rotation.has_value());
    if (got.rotation) {
      EXPECT_EQ(got.rotation->kind, c.expected.rotation->kind);
      EXPECT_EQ(got.rotation->size, c.expected.rotation->size);
    }
    EXPECT_EQ(got.keep, c.expected.keep);
    EXPECT_EQ(got.keepSize, c.expected.keepSize);
    EXPECT_EQ(got.keepAge, c.expected.keepAge);
    EXPECT_EQ(got.compress, c.expected.compress);
  }
}

// Marks are collected in the order given, unlike --file, where a second value replaces the first.
// Here --rotate-on names the second mark and is combined with a rotation by size.
TEST(CommandLine, MarksAreRepeatableAndRotateOnNamesOne) {
  // In '--mark=boot=^U-Boot \d+' the first equals sign ends the option's name and the next one
  // ends the mark's name. The rest is the pattern, blanks included.
  const ParsedCommandLine parsed =
      parse({"-f", "run.bin", "--mark", "panic=Kernel panic - not syncing", "--mark=boot=^U-Boot \\d+",
             "--rotate-on", "boot", "--rotate", "1M"});
  ASSERT_EQ(parsed.action, CommandAction::Run) << parsed.problem;
  const CaptureFileOptions& files = parsed.options.captureFiles;
  // The count is asserted first because the lines below index the list, and indexing past its end
  // is undefined.
  ASSERT_EQ(files.marks.size(), 2u);
  EXPECT_EQ(files.marks[0].name, "panic");
  EXPECT_EQ(files.marks[0].pattern, "Kernel panic - not syncing");
  EXPECT_EQ(files.marks[1].name, "boot");
  EXPECT_EQ(files.marks[1].pattern, "^U-Boot \\d+");
  // A list and not a single name, here with the one entry given.
  EXPECT_EQ(files.rotateOn, std::vector<std::string>{"boot"});
  EXPECT_EQ(parse({"--mark", "any=x"}).action, CommandAction::Run) << "a mark needs no disk file";
  // No --rotate is given here: --rotate-on alone is enough for --keep to be accepted, as the
  // message '--keep needs --rotate or --rotate-on' says.
  const ParsedCommandLine kept = parse({"-f", "a", "--mark", "b=x", "--rotate-on", "b", "--keep", "20"});
  ASSERT_EQ(kept.action, CommandAction::Run) << kept.problem;
  EXPECT_EQ(kept.options.captureFiles.keep, 20u) << "one file per boot keeps its archives";
}

// Each is status 2 before anything is opened, the pattern and RE2's reason
// in the message (RE2's words are its own: only their presence is checked).
TEST(CommandLine, ABadMarkIsABadCommandLine) {
  struct Case {
    std::vector<std::string> arguments;
    std::string problem;
  };
  // A problem ending in ': ...' stands for a message that goes on in RE2's own words. In 'a{2,1}'
  // the least count is above the greatest, which RE2 refuses. 'Kernel panic' has no equals sign,
  // so it has no name, and the second 'a=y' is refused rather than replacing the first mark.
  const Case cases[] = {
      {{"--mark", "boot=(U-Boot"}, "--mark 'boot=(U-Boot': the pattern is not a regular expression: ..."},
      {{"--mark", "x=a{2,1}"}, "--mark 'x=a{2,1}': the pattern is not a regular expression: ..."},
      {{"--mark", "Kernel panic"}, "--mark 'Kernel panic': not NAME=REGEX"},
      {{"--mark", "kernel panic=x"},
       "--mark 'kernel panic=x': the name holds only letters, digits, '-' and '_'"},
      {{"--mark", "a=x", "--mark", "a=y"}, "--mark 'a=y': a mark named 'a' is given already"},
      {{"--mark"}, "option '--mark' needs a value"},
      {{"-f", "a", "--mark", "a=x", "--rotate-on", "b"}, "--rotate-on 'b': no --mark of that name"},
      {{"-f", "a", "--rotate-on", "b"}, "--rotate-on 'b': no --mark of that name"},
      {{"--mark", "b=x", "--rotate-on", "b"}, "--rotate-on needs --file naming a disk file"},
      {{"-f", "SCRN:", "--mark", "b=x", "--rotate-on", "b"},
       "--rotate-on needs --file naming a disk file, not the device 'SCRN:'"},
  };
  for (const Case& c : cases) {
    const ParsedCommandLine parsed = parse(c.arguments);
    EXPECT_EQ(parsed.action, CommandAction::Misuse) << c.problem;
    const bool reasonOfRe2 = c.problem.ends_with(": ...");
    // Taking off 3 removes the dots but keeps the colon and blank before them, so the fixed part
    // is compared up to where RE2's reason begins. For the other rows npos makes substr take the
    // whole message, and the comparison is exact.
    const std::size_t compared = reasonOfRe2 ? c.problem.size() - 3 : std::string::npos;
    EXPECT_EQ(parsed.problem.substr(0, compared), c.problem.substr(0, compared));
    if (reasonOfRe2) {
      // The message must be longer than the fixed part. Otherwise one that ends right after the
      // colon, with no reason given, would pass the comparison above.
      EXPECT_GT(parsed.problem.size(), compared) << "RE2's reason follows";
    }
    // RE2's reason is covered as well, so neither the pattern nor the library's text may bring in
    // a line break.
    EXPECT_EQ(parsed.problem.find('\n'), std::string::npos);
  }
}

// A parse that ends early at an unknown option comes first, then two good ones in the same
// process. A scan position or value left over from one call would show in the next.
TEST(CommandLine, ParsesAfreshEachTime) {
  EXPECT_EQ(parse({"--bogus"}).action, CommandAction::Misuse);
  EXPECT_EQ(parse({"-f", "a"}).options.fileName, "a");
  EXPECT_EQ(parse({"-f", "b"}).options.fileName, "b");
}

// The answer must survive the dialogue unchanged, or be refused with the reason. These are the
// bare reasons. The parser puts the option and quoted value in front, as in "--file 'a,b': the
// dialogue ends the name at the first comma".
TEST(FileAnswer, IsRefusedWhenTypingItWouldGiveAnotherName) {
  struct Case {
    std::string name;
    const char* problem;  // nullptr: taken as given
  };
  // Blanks inside or after the name are kept, and only leading ones would be lost. The letters
  // outside ASCII are bytes above 126 and the tab is 9, so both fall outside 32 to 126. The last
  // two rows fix the length limit: 255 is taken, 256 is not.
  const Case cases[] = {
      {"run.bin", nullptr},
      {"/var/lib/sorvel/ttyUSB0.dat", nullptr},
      {"with blank inside.dat", nullptr},
      {"trailing blank ", nullptr},
      {"NULL:", nullptr},  // a device, as when typed
      {"", "the answer is empty"},
      {" run.bin", "the dialogue drops leading blanks"},
      {"\"run.bin\"", "the dialogue takes a leading double quote as quoting"},
      {"a,b", "the dialogue ends the name at the first comma"},
      {"k\xC3\xA4yr\xC3\xA4.dat", "only the characters 32 to 126 can be typed"},
      {"tab\there", "only the characters 32 to 126 can be typed"},
      {std::string(255, 'a'), nullptr},
      {std::string(256, 'a'), "an answer holds at most 255 characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> problem = fileAnswerProblem(c.name);
    // The null pointer needs its own branch, because building a std::string from it is undefined.
    if (c.problem == nullptr) {
      EXPECT_EQ(problem, std::nullopt);
    } else {
      // Comparing two optionals means an answer wrongly taken shows as a failed comparison, with
      // no read of an empty optional.
      EXPECT_EQ(problem, std::optional<std::string>(c.problem));
    }
  }
}

// `text` with blanks after it, up to `length` characters.
std::string padded(std::string text, std::size_t length) {
  // resize also cuts a text longer than `length`, so callers must ask for at least the length they
  // pass in.
  text.resize(length, ' ');
  return text;
}

// The settings are judged as they will be opened, with 12 more characters after them. That is why
// the length limit is lower than for a file name, and why the fixed fields must all be reached: an
// option appended too early would land in one of them.
TEST(SettingsAnswer, IsCheckedWithTheProgramsOwnOptionsAppended) {
  struct Case {
    std::string settings;
    const char* problem;  // nullptr: opens
  };
  // 243 + 12 = 255 just fits, and 244 would make 256. 'COM1:,,,' has the three commas that reach
  // the stop bits and is taken, but 'COM1:9600,n,8' has only two. Past that field an empty entry
  // is an error, as the trailing comma in 'COM1:4800,n,8,1,' shows. Blanks around a field are
  // dropped but those inside stay, so '48 00' is no number and gets no advice about --high-speed.
  const Case cases[] = {
      {"COM1:9600,n,8,1", nullptr},
      {"com2:4800,e,7,2", nullptr},
      {"COM1:9600,,,", nullptr},  // empty fields keep their defaults
      {"COM1:,,,", nullptr},
      {"COM1: 9600 , n , 8 , 1 ", nullptr},
      {"COM1:9600,n,8,1,PE", nullptr},
      {"COM1:9600,n,8,1,rs,lf,cs100", nullptr},
      // The open's name holds 255 characters with the program's 12 appended.
      {padded("COM1:9600,n,8,1", 243), nullptr},
      {padded("COM1:9600,n,8,1", 244),
       "the settings hold at most 243 characters (the program appends 12 of its own)"},
      {padded("COM1:9600,n,8,1,PE", 255),
       "the settings hold at most 243 characters (the program appends 12 of its own)"},
      {"COM1:4800,n,8,1,", "an option is empty"},
      {"COM1:9600,n,8",
       "the answer must reach the stop-bits field, as in COM1:9600,n,8,1 "
       "(the program appends options of its own)"},
      {"COM1:9600",
       "the answer must reach the stop-bits field, as in COM1:9600,n,8,1 "
       "(the program appends options of its own)"},
      {"COM1:",
       "the answer must reach the stop-bits field, as in COM1:9600,n,8,1 "
       "(the program appends options of its own)"},
      {"COM1:19200,n,8,1",
       "the speed '19200' is not one of 75, 110, 150, 300, 600, 1200, 1800, 2400, 4800, 9600; --high-speed "
       "takes it"},
      {"COM1:48 00,n,8,1",
       "the speed '48 00' is not one of 75, 110, 150, 300, 600, 1200, 1800, 2400, 4800, 9600"},
      {"COM1:9600,x,8,1", "the parity 'x' is not one of N, E, O, M, S"},
      {"COM1:9600,n,9,1", "the data bits '9' are not one of 5, 6, 7, 8"},
      {"COM1:9600,n,8,3", "the stop bits '3' are not 1 or 2"},
      {"COM1:9600,n,8,1,XY", "the option 'XY' is not one of PE, RS, LF, CSn, DSn, CDn"},
      {"COM1:9600,n,8,1,cs 5", "the option 'cs 5' is not one of PE, RS, LF, CSn, DSn, CDn"},
      {"COM3:9600,n,8,1", "the settings must begin with COM1: or COM2:"},
      {"9600,n,8,1", "the settings must begin with COM1: or COM2:"},
      {"LPT1:", "the settings must begin with COM1: or COM2:"},
      {"", "the answer is empty"},
      {" COM1:9600,n,8,1", "the dialogue drops leading blanks"},
      {"\"COM1:9600,n,8,1\"", "the dialogue takes a leading double quote as quoting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    // Called with the settings alone, the check applies the ten listed speeds: 19200 is refused,
    // with the advice to use --high-speed.
    const std::optional<std::string> problem = settingsAnswerProblem(c.settings);
    if (c.problem == nullptr) {
      EXPECT_EQ(problem, std::nullopt);
    } else {
      // The whole reason must match, including the part of the settings it quotes, such as 'cs 5'
      // with its inner blank.
      EXPECT_EQ(problem, std::optional<std::string>(c.problem));
    }
  }
}

}  // namespace
}  // namespace sorvel
