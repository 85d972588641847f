// The command line of sorvel-show: options anywhere among the files, the
// time forms, and a refusal that names the argument with its bytes escaped.

#include "show/command_line.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace sorvel::show {
namespace {

// Builds an argument vector as main gets it: the program name first, then the words, then a null
// pointer that argc does not count. `storage` dies on return, so what the command keeps of its
// arguments must be copies.
ShowCommand parse(std::initializer_list<std::string> words) {
  std::vector<std::string> storage{"sorvel-show"};
  storage.insert(storage.end(), words);
  std::vector<char*> argv;
  argv.reserve(storage.size() + 1);
  // The pointers lead into the strings of `storage`, so it must be complete before this loop; a
  // later insertion could move the strings and leave argv dangling.
  for (std::string& word : storage) argv.push_back(word.data());
  argv.push_back(nullptr);
  return parseShowCommandLine(static_cast<int>(storage.size()), argv.data());
}

TEST(ShowCommandLine, TakesOptionsBeforeAndAfterTheFiles) {
  // Covers both ways to give a value, joined by '=' and as the next word, with options between and
  // after the files. The files must keep their order.
  auto command = parse({"a.bin", "--hex", "--since=2026-12-25T10:00:00Z", "b.bin", "--until",
                        "2026-12-25T11:00:00.500Z", "-f"});
  // Stops the test here on a refusal and prints its message, since the options checked below would
  // mean nothing then.
  ASSERT_EQ(command.action, ShowAction::Show) << command.problem;
  EXPECT_EQ(command.options.files, (std::vector<std::string>{"a.bin", "b.bin"}));
  EXPECT_EQ(command.options.layout, Layout::Hex);
  EXPECT_TRUE(command.options.follow);
  // Compared with parseInstant on the same text, so this checks that the value reaches the right
  // option, not how an instant is computed.
  EXPECT_EQ(command.options.since, parseInstant("2026-12-25T10:00:00Z"));
  EXPECT_EQ(command.options.until, parseInstant("2026-12-25T11:00:00.500Z"));
  // "--" ends the options: a file may be named like one.
  EXPECT_EQ(parse({"--", "--hex"}).options.files, (std::vector<std::string>{"--hex"}));
  // Help is chosen although a file is named too, and --version needs no file.
  EXPECT_EQ(parse({"--help", "x"}).action, ShowAction::Help);
  EXPECT_EQ(parse({"--version"}).action, ShowAction::Version);
}

TEST(ShowCommandLine, RefusesWithOneLineNamingTheArgument) {
  struct Case {
    // The list's backing array lives as long as `cases`, because aggregate initialization extends
    // it. Giving Case a constructor that takes the list would leave this member dangling.
    std::initializer_list<std::string> words;
    std::string problem;
  };
  // Messages are compared whole, so a change of wording has to be made here too. Rows with odd
  // bytes fix the escaping: ESC becomes \x1B, LF becomes \x0A, and a single quote becomes \x27, so
  // an argument cannot appear to close the quotes around it.
  const Case cases[] = {
      {{"--colour", "a"}, "unknown option '--colour'"},
      {{"-x", "a"}, "unknown option '-x'"},
      {{"--hex=yes", "a"}, "option '--hex' takes no value"},
      {{"a", "--since"}, "option '--since' needs a value"},
      {{"--since", "2026-12-25T10:00:00", "a"},
       "--since takes a UTC time such as 2026-12-25T10:00:00Z, 2026-12-25T10:00:00.123456+00:00 or "
       "2026-12-25, not "
       "'2026-12-25T10:00:00'"},
      {{"--until", "yesterday\x1b[2J'", "a"},
       "--until takes a UTC time such as 2026-12-25T10:00:00Z, 2026-12-25T10:00:00.123456+00:00 or "
       "2026-12-25, not "
       "'yesterday\\x1B[2J\\x27'"},
      {{"--bad\nline", "a"}, "unknown option '--bad\\x0Aline'"},
      {{}, "no capture file given (sorvel-show [OPTION]... FILE...)"},
      {{"--format", "yaml", "a"}, "--format takes plain, json or logfmt, not 'yaml'"},
      {{"--format", "json", "--hex", "a"}, "--format json or logfmt shows lines: it does not go with --hex"},
      {{"--cursor-file", "", "a"}, "--cursor-file needs a file name"},
      {{"a.timing", "b.timing.zst"},
       "only timing files given: name their capture files (the timing file beside each is read with it)"},
  };
  for (const Case& c : cases) {
    auto command = parse(c.words);
    EXPECT_EQ(command.action, ShowAction::Refuse) << c.problem;
    EXPECT_EQ(command.problem, c.problem);
    // Holds the one-line rule apart from the wording: a row whose expected text itself contained
    // an LF would still fail here.
    EXPECT_EQ(command.problem.find('\n'), std::string::npos);
  }
}

// The range is half open: with 100 and 200, time 199 is in and 200 is out, so a following range
// that starts at 200 shows no byte twice.
TEST(ShowOptions, ARangeTakesTimedBytesFromSinceToBeforeUntil) {
  ShowOptions options;
  EXPECT_TRUE(options.inRange(std::nullopt));
  options.since = 100;
  options.until = 200;
  // Once bounds are set, a byte without a time is left out, though the same call was true while
  // there were none.
  EXPECT_FALSE(options.inRange(std::nullopt));
  EXPECT_FALSE(options.inRange(99));
  EXPECT_TRUE(options.inRange(100));
  EXPECT_TRUE(options.inRange(199));
  EXPECT_FALSE(options.inRange(200));
}

}  // namespace
}  // namespace sorvel::show

namespace sorvel::show {
namespace {

// A glob such as run.bin.2026* takes the timing files and, while an archive
// is being compressed, both its names.
TEST(CaptureOperands, PassOverTimingFilesAndShowAnArchiveOnce) {
  struct Case {
    std::vector<std::string> operands;
    std::vector<std::string> files;
  };
  // When a name comes both plain and with .zst, the spelling given first stays. Byte order puts
  // "-2.zst" before ".zst" ('-' is 0x2D, '.' is 0x2E) and "-10" before "-9", so archives of one
  // file are reordered by stamp and then by number. Only neighbours are sorted: in the row with
  // "x", the first "a" archive stays in front of it while the two behind it change places.
  const Case cases[] = {
      {{"run.bin.20261225T100000Z", "run.bin.20261225T100000Z.timing", "run.bin", "run.bin.timing"},
       {"run.bin.20261225T100000Z", "run.bin"}},
      {{"a.zst", "a.timing.zst", "b", "b.timing", "c.zst", "c.timing"}, {"a.zst", "b", "c.zst"}},
      {{"a", "a.zst", "a.timing", "a.timing.zst"}, {"a"}},
      {{"a.zst", "a"}, {"a.zst"}},
      {{"b", "a", "b"}, {"b", "a"}},  // the order given, each once
      {{"x.timing"}, {}},
      {{"timing", "x.timingfile", "dir/.zst"}, {"timing", "x.timingfile", "dir/.zst"}},
      // What a glob gives for compressed archives of one second: the order
      // they were made, -2 after the first and -10 after -9.
      {{"r.20270102T074439Z-2.zst", "r.20270102T074439Z-3.zst", "r.20270102T074439Z.zst", "r"},
       {"r.20270102T074439Z.zst", "r.20270102T074439Z-2.zst", "r.20270102T074439Z-3.zst", "r"}},
      {{"r.20270102T074439Z-10", "r.20270102T074439Z-9", "r.20270101T000000Z.zst"},
       {"r.20270101T000000Z.zst", "r.20270102T074439Z-9", "r.20270102T074439Z-10"}},
      // Only runs of one file's archives given together; other names stay.
      {{"b.20270102T000000Z", "a.20270101T000000Z", "x", "a.20270102T000000Z", "a.20270101T000000Z-2"},
       {"b.20270102T000000Z", "a.20270101T000000Z", "x", "a.20270101T000000Z-2", "a.20270102T000000Z"}},
      {{"r.2027010xT000000Z", "r.20270101T000000Z"}, {"r.2027010xT000000Z", "r.20270101T000000Z"}},
      {{"my-run.bin.20270102T000000Z-2.zst", "my-run.bin.20270102T000000Z.zst"},
       {"my-run.bin.20270102T000000Z.zst", "my-run.bin.20270102T000000Z-2.zst"}},
  };
  // Vector equality checks the order as well as the names, which the sorting rows depend on.
  for (const Case& c : cases) EXPECT_EQ(captureOperands(c.operands), c.files);
}

}  // namespace
}  // namespace sorvel::show
