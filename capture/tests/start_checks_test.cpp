// The start-up refusals that look at the file system: a sink that is the
// capture file or the line, a line that is the program's own terminal, each
// compared by what the file is, on real files, symbolic links and a pty.

#include "capture/start_checks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/testing/pty.h"
#include "platform/testing/temp_dir.h"

namespace sorvel {
namespace {

namespace fs = std::filesystem;

// Runs the start-up checks on files, links, a FIFO, a folder and ptys, and compares the refusals
// they return. GoogleTest builds a fresh fixture for each test, so what one test adds to its
// folder is not part of the next one's setup. Most tests walk a local table: a row is turned into
// a CommandLine and a pair of port devices, and the check answers with no value, which means no
// refusal, or with a message in which the row's text is looked for. SCOPED_TRACE puts the row's
// name on a failure inside these loops.
class StartChecks : public ::testing::Test {
 protected:
  // The members are built before this body runs, so the folder and the pty's name exist when the
  // links are made. Each stream is a temporary that closes at the end of its statement. The names
  // new.bin, missing and ttyUSB9 must stay absent here, because tests use them as names with
  // nothing behind them.
  StartChecks() {
    std::ofstream(path("cap.bin")) << "earlier";
    std::ofstream(path("other.log")) << "";
    fs::create_symlink(path("cap.bin"), path("link-to-cap"));
    fs::create_symlink(line_.slavePath(), path("link-to-line"));
  }
  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }

  testing::TempDir dir_{"sorvel-start"};
  testing::Pty line_;
  // A second live device, distinct from line_, so that a test can tell which of the two ports a
  // check looked at.
  testing::Pty otherLine_;
};

TEST_F(StartChecks, RefuseASinkThatIsTheCaptureFileOrTheLine) {
  // An empty optional leaves that option out of the command line, which is not the same as giving
  // it an empty text.
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::optional<std::string> events;
    std::optional<std::string> settings;
    const char* problem;  // a part of the message; nullptr: no refusal
  };
  const std::string line = line_.slavePath();
  // The settings select the device that counts as the line: the second pty as capture file passes
  // with COM1:, is refused with com2: in lower case, and is refused as journal when no settings
  // are given. The new.bin row passes although both names are equal, since there is no file yet to
  // compare.
  const Case cases[] = {
      {"the journal is the capture file", path("cap.bin"), path("cap.bin"), "COM1:9600,n,8,1",
       "is the capture file"},
      {"the journal is a link to the capture file", path("cap.bin"), path("link-to-cap"), "COM1:9600,n,8,1",
       "is the capture file"},
      {"the journal is another file", path("cap.bin"), path("other.log"), "COM1:9600,n,8,1", nullptr},
      {"a capture file that does not exist yet cannot collide", path("new.bin"), path("new.bin"),
       "COM1:9600,n,8,1", nullptr},
      {"the capture file is the line", line, std::nullopt, "COM1:9600,n,8,1", "is the device of the line"},
      {"the journal is a link to the line", path("cap.bin"), path("link-to-line"), "COM1:9600,n,8,1",
       "is the device of the line"},
      {"the line of COM2: is another device", otherLine_.slavePath(), std::nullopt, "COM1:9600,n,8,1",
       nullptr},
      {"with COM2: its device is the line", otherLine_.slavePath(), std::nullopt, "com2:9600,n,8,1",
       "is the device of the line"},
      {"without --line either port may be the line", path("cap.bin"), otherLine_.slavePath(), std::nullopt,
       "is the device of the line"},
      {"SCRN: is no file", "SCRN:", path("cap.bin"), "COM1:9600,n,8,1", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandLine options;
    options.fileName = c.file;
    options.eventsFile = c.events;
    options.portSettings = c.settings;
    options.noScreen = true;
    // The pair is the device of COM1:, then that of COM2:.
    const std::optional<std::string> problem = sinkProblem(options, {line, otherLine_.slavePath()});
    if (c.problem == nullptr) {
      // The streamed part is evaluated only when the expectation fails, and then the optional does
      // hold a message.
      EXPECT_FALSE(problem.has_value()) << *problem;
    } else {
      // An ASSERT, because the next line dereferences the optional. It leaves the test, so the
      // rows after a missing refusal are not run.
      ASSERT_TRUE(problem.has_value());
      EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
    }
  }
}

// The metrics file is replaced whole by a rename: by the same name it would
// take the capture file's or the journal's place even before they exist.
TEST_F(StartChecks, RefuseAMetricsFileThatIsTheCaptureFileTheJournalOrTheLine) {
  struct Case {
    const char* name;
    std::string metrics;
    const char* problem;  // nullptr: no refusal
  };
  const std::string line = line_.slavePath();
  // Neither cap.bin.timing nor the archive exists in the folder, so those two rows can be refused
  // by their names alone, as names derived from cap.bin. The name x.prom has no such tie and
  // passes.
  const Case cases[] = {
      {"the capture file", path("cap.bin"), "is the file of --file"},
      {"a capture file not yet made, by its name", path("new.bin"), "is the file of --file"},
      {"a link to the capture file", path("link-to-cap"), "is the file of --file"},
      {"the journal", path("other.log"), "is the file of --events"},
      {"the line", line, "is the device of the line"},
      {"the capture file's timing file", path("cap.bin.timing"),
       "is the timing file or an archive of --file"},
      {"an archive's name", path("cap.bin.20270101T000000Z-2"), "is the timing file or an archive of --file"},
      {"a file of its own", path("x.prom"), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandLine options;
    // In the new.bin row both options must name the same absent file; the other rows keep cap.bin,
    // which exists, so the link has something to resolve to.
    options.fileName = c.metrics == path("new.bin") ? path("new.bin") : path("cap.bin");
    options.eventsFile = path("other.log");
    options.portSettings = "COM1:9600,n,8,1";
    options.metricsFile = c.metrics;
    options.noScreen = true;
    const std::optional<std::string> problem = sinkProblem(options, {line, otherLine_.slavePath()});
    if (c.problem == nullptr) {
      EXPECT_FALSE(problem.has_value()) << *problem;
    } else {
      ASSERT_TRUE(problem.has_value());
      EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
    }
  }
}

TEST_F(StartChecks, RefuseTheProgramsOwnTerminalAsTheLine) {
  CommandLine options;
  options.fileName = path("cap.bin");
  options.portSettings = "COM1:9600,n,8,1";
  options.noScreen = true;
  struct Case {
    const char* name;
    PortDevices devices;
    bool refused;
  };
  // The settings name COM1:, yet /dev/tty on COM2: is refused as well, so this check also covers
  // the port that the settings do not select. The last two rows name nothing that exists as a
  // local file, and that alone is no reason to refuse.
  const Case cases[] = {
      {"COM1: on /dev/tty", {"/dev/tty", line_.slavePath()}, true},
      {"COM2: on /dev/tty", {line_.slavePath(), "/dev/tty"}, true},
      {"a pty", {line_.slavePath(), otherLine_.slavePath()}, false},
      {"a line on a console server", {"rfc2217://127.0.0.1:2217", otherLine_.slavePath()}, false},
      {"a device that is not there yet", {path("ttyUSB9"), otherLine_.slavePath()}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> problem = sinkProblem(options, c.devices);
    // When a refusal was expected and none came, there is no message to dereference, so value_or
    // prints an empty text instead.
    EXPECT_EQ(problem.has_value(), c.refused) << problem.value_or("");
    // The expectation above does not stop the test, so the text is read only if there is one.
    if (problem) {
      EXPECT_NE(problem->find("the program's own terminal"), std::string::npos) << *problem;
    }
  }
}

TEST_F(StartChecks, SameFileFollowsLinksAndComparesDeviceNodesByTheirNumbers) {
  EXPECT_TRUE(sameFile(path("cap.bin"), path("link-to-cap")));
  EXPECT_TRUE(sameFile(line_.slavePath(), path("link-to-line")));
  EXPECT_FALSE(sameFile(path("cap.bin"), path("other.log")));
  EXPECT_FALSE(sameFile(line_.slavePath(), otherLine_.slavePath()));
  // A name with nothing behind it equals no other file: the answer is false, not an error.
  EXPECT_FALSE(sameFile(path("cap.bin"), path("missing")));
  // Equal text is not enough. The URL names no file, so it is not the same file even as itself.
  EXPECT_FALSE(sameFile("rfc2217://127.0.0.1:2217", "rfc2217://127.0.0.1:2217"));
}

// A name that exists and is no character device can never become a line:
// refused at start instead of failing every pass as a device that is not
// there; one that does not exist yet may still come, and is waited for.
TEST_F(StartChecks, RefuseADeviceThatExistsAndIsNoCharacterDevice) {
  // The FIFO row depends on this: if the FIFO were not made, its name would count as a device not
  // there yet and pass without a refusal.
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  fs::create_directory(path("folder"));
  fs::create_symlink(path("cap.bin"), path("link-to-file"));
  struct Case {
    const char* name;
    std::optional<std::string> com1;
    std::optional<std::string> com2;
    std::optional<std::string> settings;
    const char* problem;  // the whole message; nullptr: no refusal
  };
  // Only a port that can become the line is judged: the folder on COM2: passes with COM1:
  // settings, but is refused with COM2: settings or with none. The refusal starts with the option
  // that gave the device.
  const Case cases[] = {
      {"the password file", "/etc/passwd", std::nullopt, "COM1:9600,n,8,1",
       "--com1 '/etc/passwd' is a regular file, not the character device of a serial line"},
      {"a link to a regular file", path("link-to-file"), std::nullopt, "COM1:9600,n,8,1",
       "is a regular file, not the character device"},
      {"a folder", path("folder"), std::nullopt, "COM1:9600,n,8,1", "is a folder, not the character device"},
      {"a FIFO", path("fifo"), std::nullopt, "COM1:9600,n,8,1", "is a FIFO, not the character device"},
      {"COM2: named by the settings", std::nullopt, path("folder"), "COM2:9600,n,8,1", "--com2 '"},
      {"COM2: not used by the settings", std::nullopt, path("folder"), "COM1:9600,n,8,1", nullptr},
      {"COM2: may be answered in the dialogue", std::nullopt, path("folder"), std::nullopt, "--com2 '"},
      {"a pty", line_.slavePath(), std::nullopt, "COM1:9600,n,8,1", nullptr},
      {"not there yet", path("ttyUSB9"), std::nullopt, "COM1:9600,n,8,1", nullptr},
      {"a console server", "rfc2217://127.0.0.1:2001", std::nullopt, "COM1:9600,n,8,1", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandLine options;
    options.com1Device = c.com1;
    options.com2Device = c.com2;
    options.portSettings = c.settings;
    // A port the row leaves out gets /dev/null, which is a character device and so causes no
    // refusal of its own.
    const PortDevices devices{c.com1.value_or("/dev/null"), c.com2.value_or("/dev/null")};
    const std::optional<std::string> problem = deviceKindProblem(options, devices);
    if (c.problem == nullptr) {
      EXPECT_EQ(problem, std::nullopt);
    } else {
      ASSERT_TRUE(problem.has_value());
      // A substring search, so a row may give the full message or just the part that matters to
      // it.
      EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
    }
  }
}

TEST_F(StartChecks, ADeviceFromTheEnvironmentIsNamedByItsVariable) {
  CommandLine options;
  options.portSettings = "COM1:9600,n,8,1";
  // The options hold no com1Device while the port's device is a regular file, so the message has
  // to name SORVEL_COM1 as the source, not --com1.
  const std::optional<std::string> problem =
      deviceKindProblem(options, PortDevices{"/etc/passwd", "/dev/null"});
  ASSERT_TRUE(problem.has_value());
  // Compared in full, unlike the table above, so a change to any word of the message fails here.
  EXPECT_EQ(*problem,
            "SORVEL_COM1 '/etc/passwd' is a regular file, not the character device of a serial line");
}

}  // namespace
}  // namespace sorvel
