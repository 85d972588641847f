// The journal: logfmt quoting, the time stamp, the event lines, and the
// writes on real files and FIFOs: appended, one line per write, never waiting
// for a reader that does not read, and the lost lines reported once.

#include "capture/journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "capture/tests/logfmt_reader.h"
#include "platform/testing/pty.h"
#include "platform/testing/temp_dir.h"

namespace sorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// The fields of a whole line, which must be logfmt and end with its new line.
testing::LogfmtFields fieldsOf(const JournalLine& line) {
  const std::string text = line.text();
  EXPECT_EQ(text.back(), '\n');
  std::optional<testing::LogfmtFields> fields =
      testing::readLogfmt(std::string_view(text).substr(0, text.size() - 1));
  // EXPECT and not ASSERT, since a fatal assertion can only stand in a function that returns void.
  // For a line that does not parse the caller gets an empty map, where at() throws and so fails
  // the test too.
  EXPECT_TRUE(fields.has_value()) << text;
  return fields.value_or(testing::LogfmtFields{});
}

TEST(JournalEvents, ACaptureFromAConsoleServerNamesItsAddressAndWhatWentUnanswered) {
  const auto network = fieldsOf(
      captureEvent(2, "cap.dat", "COM1:9600,n,8,1", "rfc2217://lab-7:2001", "192.0.2.7:2001", "dtr,rts"));
  EXPECT_EQ(network.at("device"), "rfc2217://lab-7:2001");
  EXPECT_EQ(network.at("address"), "192.0.2.7:2001");
  EXPECT_EQ(network.at("unanswered"), "dtr,rts");

  // Without the last two arguments both keys are left out altogether, rather than written with
  // nothing after the equals sign.
  const auto local = fieldsOf(captureEvent(1, "cap.dat", "COM1:9600,n,8,1", "/dev/ttyUSB0"));
  EXPECT_EQ(local.count("address"), 0u);
  EXPECT_EQ(local.count("unanswered"), 0u);
  const auto allAnswered =
      fieldsOf(captureEvent(1, "cap.dat", "COM1:9600,n,8,1", "rfc2217://[::1]:2001", "[::1]:2001", ""));
  EXPECT_EQ(allAnswered.at("address"), "[::1]:2001");
  EXPECT_EQ(allAnswered.count("unanswered"), 0u);
}

TEST(JournalLine, BeginsWithTheTimeStampThenTheEvent) {
  // A fixed instant lets the whole line be compared. 1798160523 seconds are 20812 days and 3723
  // seconds, which is 25 December 2026, 01:02:03 UTC; whole seconds give the .000.
  const system_clock::time_point when = system_clock::time_point(seconds(1798160523));
  JournalLine line("capture", when);
  // One value without a blank and one with: only the second may be quoted, as the reader refuses
  // quotes that are not needed.
  line.field("pass", std::uint64_t{3}).field("file", "my run.bin");
  EXPECT_EQ(line.text(), "ts=2026-12-25T01:02:03.000Z event=capture pass=3 file=\"my run.bin\"\n");
}

// Each row compares the complete map, so a field too many fails just like a missing one. The order
// of the fields is not checked here, because the map sorts them by key.
TEST(JournalEvents, CarryTheirFieldsByKey) {
  CommandLine options;
  options.fileName = "run.bin";
  options.portSettings = "COM1:9600,n,8,1";
  options.noScreen = true;
  // The members are, in order, pass, code, what, path, errno, bytes and repeat count, as the
  // expected fields below show. An errno of 0 (malformed) and a repeat count of nullopt leave
  // their keys out, while a byte count of 0 is still written.
  ErrorReport denied{4, 75, "line", "/dev/ttyUSB0", EACCES, 12, std::nullopt};
  ErrorReport malformed{5, 64, "line", "/dev/ttyS0", 0, 0, std::nullopt};
  ErrorReport folded{6, 68, "line", "/dev/ttyUSB0", ENOENT, 0, 29};
  ErrorReport full{7, 61, "file", "/mnt/full/cap.bin", ENOSPC, 4096, std::nullopt};
  EndRecord onSignal{EndReason::Signal, 99};
  onSignal.signal = SIGTERM;
  EndRecord onRealTime{EndReason::Signal, 0};
  // SIGRTMIN is a value the C library gives at run time, so a real-time signal is named by its
  // distance from it and not by a fixed number.
  onRealTime.signal = SIGRTMIN + 3;
  EndRecord withLineErrors{EndReason::Quit, 77};
  // A tally that is set writes all five of its counts, zeros included; the end records without one
  // have no such keys. The pass and the run are printed as given, parity 4 and 9, and neither is
  // added to the other.
  withLineErrors.passLineErrors = LineErrorTally{.parity = 4};
  withLineErrors.runLineErrors = LineErrorTally{.breaks = 1, .parity = 9, .overruns = 3, .overflows = 512};
  struct Case {
    const char* name;
    JournalLine line;
    testing::LogfmtFields expected;  // every field but ts
  };
  const Case cases[] = {
      {"capture",
       captureEvent(1, "cap.dat", "COM1:9600,n,8,1", "/dev/ttyUSB0"),
       {{"event", "capture"},
        {"pass", "1"},
        {"file", "cap.dat"},
        {"line", "COM1:9600,n,8,1"},
        {"device", "/dev/ttyUSB0"}}},
      {"error without a subject",
       errorEvent(2, 57, 1234),
       {{"event", "error"},
        {"pass", "2"},
        {"code", "57"},
        {"meaning", "serial line error or hang-up"},
        {"bytes", "1234"}}},
      {"error with its errno by name",
       errorEvent(denied),
       {{"event", "error"},
        {"pass", "4"},
        {"code", "75"},
        {"meaning", "access denied"},
        {"what", "line"},
        {"path", "/dev/ttyUSB0"},
        {"errno", "EACCES"},
        {"bytes", "12"}}},
      {"error with no errno",
       errorEvent(malformed),
       {{"event", "error"},
        {"pass", "5"},
        {"code", "64"},
        {"meaning", "bad file name or malformed settings"},
        {"what", "line"},
        {"path", "/dev/ttyS0"},
        {"bytes", "0"}}},
      {"folded error",
       errorEvent(folded),
       {{"event", "error"},
        {"pass", "6"},
        {"code", "68"},
        {"meaning", "device unavailable"},
        {"what", "line"},
        {"path", "/dev/ttyUSB0"},
        {"errno", "ENOENT"},
        {"bytes", "0"},
        {"repeated", "29"}}},
      {"capture file error",
       errorEvent(full),
       {{"event", "error"},
        {"pass", "7"},
        {"code", "61"},
        {"meaning", "disk full"},
        {"what", "file"},
        {"path", "/mnt/full/cap.bin"},
        {"errno", "ENOSPC"},
        {"bytes", "4096"}}},
      {"end on a signal",
       endEvent(onSignal),
       {{"event", "end"}, {"reason", "signal"}, {"signal", "SIGTERM"}, {"bytes", "99"}}},
      {"end on a real-time signal",
       endEvent(onRealTime),
       {{"event", "end"}, {"reason", "signal"}, {"signal", "SIGRTMIN+3"}, {"bytes", "0"}}},
      {"end with the line errors of the last pass and of the run",
       endEvent(withLineErrors),
       {{"event", "end"},
        {"reason", "quit"},
        {"bytes", "77"},
        {"pass-breaks", "0"},
        {"pass-framing", "0"},
        {"pass-parity", "4"},
        {"pass-overruns", "0"},
        {"pass-overflows", "0"},
        {"run-breaks", "1"},
        {"run-framing", "0"},
        {"run-parity", "9"},
        {"run-overruns", "3"},
        {"run-overflows", "512"}}},
      {"end by quit",
       endEvent({EndReason::Quit, 5, 2}),
       {{"event", "end"}, {"reason", "quit"}, {"bytes", "5"}, {"dropped", "2"}}},
      {"fatal end",
       endEvent({EndReason::Fatal, 0, std::nullopt, 14, 1302}),
       {{"event", "end"},
        {"reason", "fatal"},
        {"code", "14"},
        {"meaning", "out of string space"},
        {"location", "1302"},
        {"bytes", "0"}}},
      {"start",
       startEvent(options, "1.0.0", 4242),
       {{"event", "start"},
        {"version", "1.0.0"},
        {"pid", "4242"},
        {"mode", "no-screen"},
        {"file", "run.bin"},
        {"line", "COM1:9600,n,8,1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogfmtFields fields = fieldsOf(c.line);
    // Fatal, because the indexing below would insert an empty ts where none was written.
    ASSERT_EQ(fields.count("ts"), 1u);
    // The stamp is the time at which the table was built, so only its shape can be checked: 24
    // characters ending in Z. It is then erased to leave the fields that can be known beforehand.
    EXPECT_EQ(fields["ts"].size(), std::string("2026-12-25T01:02:03.000Z").size()) << fields["ts"];
    EXPECT_EQ(fields["ts"].back(), 'Z');
    fields.erase("ts");
    EXPECT_EQ(fields, c.expected);
  }
}

// The names cover different ways to break UTF-8: a byte that never occurs in it, a lead byte
// followed by a parenthesis, a three-byte sequence cut after two, an encoded surrogate, a code
// point above U+10FFFF, and a stray continuation byte after a valid character.
TEST(JournalEvents, AValueThatIsNotUtf8ReadsBackByteForByte) {
  // Any bytes a file name may hold survive the journal, and the line stays UTF-8.
  const std::string names[] = {
      std::string("run\xFF.bin"),          std::string("\xC3(", 2),
      std::string("cut\xE2\x82", 5),       std::string("\xED\xA0\x80surrogate"),
      std::string("\xF4\x90\x80\x80high"), std::string("ok \xE2\x82\xAC and \x80"),
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    JournalLine line("capture");
    line.field("file", name);
    // The check is a full round trip. The reader also writes the parsed fields out again and
    // compares, so an escape in any other form than the journal's own is refused even if it would
    // decode to the same bytes.
    EXPECT_EQ(fieldsOf(line)["file"], name);
  }
}

// Gives each test its own directory, so that the same file names can be used in several tests
// without one seeing what another wrote.
class JournalFiles : public ::testing::Test {
 protected:
  static std::string contentOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  testing::TempDir dir_{"sorvel-journal"};
};

TEST_F(JournalFiles, AppendsToWhatTheFileHeld) {
  const fs::path path = dir_.path() / "events.log";
  // The temporary stream is closed at the end of this statement, so the old line is in the file
  // before the journal opens it.
  std::ofstream(path) << "earlier run\n";
  {
    // The journal lives in a block of its own: it is committed and destroyed before the file is
    // read back.
    Journal journal;
    journal.addFile(path);
    journal.write(JournalLine("one"));
    journal.write(JournalLine("two"));
    journal.commit();
  }
  const std::string content = contentOf(path);
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test. A journal that truncated the file or wrote over its beginning fails here.
  ASSERT_EQ(content.rfind("earlier run\n", 0), 0u) << content;
  EXPECT_NE(content.find(" event=one\n"), std::string::npos) << content;
  EXPECT_NE(content.find(" event=two\n"), std::string::npos) << content;
  // One line from before and two written now; a third event or a doubled new line would change the
  // count.
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 3);
}

TEST_F(JournalFiles, AFileThatCannotBeOpenedIsAnErrorNamingIt) {
  Journal journal;
  try {
    // It is the directory that does not exist, so the open fails with ENOENT whether or not the
    // journal creates missing files.
    journal.addFile(dir_.path() / "missing" / "events.log");
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
    EXPECT_NE(std::string(e.what()).find("missing/events.log"), std::string::npos) << e.what();
  }
}

// Fills a FIFO that nobody reads, drains it, and writes once more. That last write finds room
// again, and the loss report goes out just ahead of it.
TEST_F(JournalFiles, AReaderThatStopsReadingLosesLinesButNeverHoldsTheWriterUp) {
  const fs::path fifo = dir_.path() / "events.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The reader comes first because opening a FIFO for writing without blocking fails with ENXIO
  // while nobody has it open for reading. O_NONBLOCK lets this open return without a writer, and
  // later lets the draining loops end.
  UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
  ASSERT_TRUE(reader);
  Journal journal;
  journal.addFile(fifo);
  // A pipe holds 64 KiB by default: far fewer lines than these fill it, and
  // every further write fails at once instead of blocking.
  const std::string padding(200, 'x');
  // With 200 bytes of padding each, 2000 lines come to more than 400,000 bytes against the 65,536
  // of the pipe. A writer that blocked would hang in this loop, as nothing reads until it is over.
  for (int i = 0; i < 2000; ++i) journal.write(JournalLine("filler").field("padding", padding));

  std::string drained;
  char buffer[65536];
  // The journal still holds the writing end, so an empty pipe gives -1 with EAGAIN and not end of
  // file; either one ends the loop.
  for (ssize_t n; (n = ::read(reader.get(), buffer, sizeof buffer)) > 0;) drained.append(buffer, n);
  ASSERT_LT(std::count(drained.begin(), drained.end(), '\n'), 2000);
  // These lines are far shorter than PIPE_BUF, 4096 bytes on Linux. A non-blocking pipe write of
  // that size goes in whole or not at all, so the last line drained must be complete.
  EXPECT_EQ(drained.back(), '\n') << "a line was cut";

  journal.write(JournalLine("after"));
  std::string later;
  for (ssize_t n; (n = ::read(reader.get(), buffer, sizeof buffer)) > 0;) later.append(buffer, n);
  // Counted from what really arrived, so the number in the report is held against the reader's
  // view and not the journal's own.
  const long lost = 2000 - std::count(drained.begin(), drained.end(), '\n');
  ASSERT_EQ(std::count(later.begin(), later.end(), '\n'), 2) << "the loss is reported once: " << later;
  const std::optional<testing::LogfmtFields> report = testing::readLogfmt(later.substr(0, later.find('\n')));
  ASSERT_TRUE(report.has_value()) << later;
  EXPECT_EQ(report->at("event"), "error");
  EXPECT_EQ(report->at("what"), "journal");
  EXPECT_EQ(report->at("path"), fifo.string());
  // The errno is that of the writes that failed, kept until a later write gets the report through.
  EXPECT_EQ(report->at("errno"), "EAGAIN");
  EXPECT_EQ(report->at("lost"), std::to_string(lost));
  EXPECT_NE(later.find(" event=after\n"), std::string::npos) << later;
}

// A line longer than the room a pipe has is taken only in part: the cut
// line is ended before the next one, which the loss report precedes, so
// every line a reader sees after it is whole.
TEST_F(JournalFiles, ALineCutShortIsEndedBeforeTheNextLine) {
  const fs::path fifo = dir_.path() / "events.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
  ASSERT_TRUE(reader);
  // One page is the smallest size a pipe can have, and the call returns the size really set. The
  // default 64 KiB would take the 6000-byte line whole.
  ASSERT_GT(::fcntl(reader.get(), F_SETPIPE_SZ, 4096), 0);
  Journal journal;
  journal.addFile(fifo);
  // Longer than PIPE_BUF, so the kernel may take a part of it: here the first 4096 bytes, without
  // the new line at the end.
  journal.write(JournalLine("long").field("padding", std::string(6000, 'x')));

  char buffer[65536];
  std::string all;
  for (ssize_t n; (n = ::read(reader.get(), buffer, sizeof buffer)) > 0;) all.append(buffer, n);
  ASSERT_FALSE(all.empty()) << "the pipe took no part of the line";
  // Checks the setup: only if the pipe ends in the middle of a line does the rest of the test say
  // anything.
  ASSERT_NE(all.back(), '\n') << "the line was not cut: the test shows nothing";
  // This one call has to bring three things in order: the new line that ends the cut line, the
  // loss report, and the event itself.
  journal.write(JournalLine("after"));
  for (ssize_t n; (n = ::read(reader.get(), buffer, sizeof buffer)) > 0;) all.append(buffer, n);

  std::vector<std::string> lines;
  // Collects only what a new line ends, so a cut line that was never ended would run into the
  // report and leave fewer than three lines.
  for (std::size_t at = 0, end; (end = all.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(all.substr(at, end - at));
  }
  ASSERT_EQ(lines.size(), 3u) << all;
  EXPECT_EQ(lines[0].size(), 4096u) << "the cut line is ended where it was cut";
  const std::optional<testing::LogfmtFields> report = testing::readLogfmt(lines[1]);
  ASSERT_TRUE(report.has_value()) << lines[1];
  EXPECT_EQ(report->at("what"), "journal");
  // A line that went out in part counts as lost, since its reader cannot use it.
  EXPECT_EQ(report->at("lost"), "1");
  const std::optional<testing::LogfmtFields> after = testing::readLogfmt(lines[2]);
  ASSERT_TRUE(after.has_value()) << lines[2];
  EXPECT_EQ(after->at("event"), "after");
}

}  // namespace
}  // namespace sorvel

namespace sorvel {
namespace {

// A terminal of someone else's whose output was stopped with Ctrl-S: a
// write(2) on it blocks although poll says it has room.
class JournalStoppedTerminal : public ::testing::Test {
 protected:
  // Raw mode comes first, since a terminal that processes output would turn each new line into CR
  // LF and the lines would no longer parse. TCOOFF then stops the output before any test writes.
  JournalStoppedTerminal() {
    termios raw{};
    ::tcgetattr(slave_.get(), &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave_.get(), TCSANOW, &raw);
    ::tcflow(slave_.get(), TCOOFF);
  }
  // Opens the terminal anew, as slave_ may already be closed. Stopping and starting belong to the
  // terminal and not to one descriptor, so this also frees a write blocked on another one.
  void restart() const { ::tcflow(pty_.openSlave().get(), TCOON); }

  // What reached the far end, until it holds `last` or ten seconds pass.
  std::string readUntil(std::string_view last) {
    const auto deadline = steady_clock::now() + seconds(10);
    // Each read waits at most 50 ms, so the deadline is looked at often. On a timeout the text so
    // far is returned without an error, and the caller's own checks have to notice what is
    // missing.
    while (received_.find(last) == std::string::npos && steady_clock::now() < deadline) {
      const auto chunk = pty_.readFromLine(4096, milliseconds(50));
      received_.append(chunk.begin(), chunk.end());
    }
    return received_;
  }

  // Text after the last new line is left out, so a line still on its way is not taken for a whole
  // one.
  static std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      lines.push_back(text.substr(at, end - at));
    }
    return lines;
  }

  testing::Pty pty_;
  // Must be declared after pty_, because members are initialised in this order and this one is
  // opened from it.
  UniqueFd slave_ = pty_.openSlave();
  // Grows over all calls of readUntil in a test, so a later call also returns the lines an earlier
  // one has read.
  std::string received_;
};

TEST_F(JournalStoppedTerminal, LinesQueueWhileStoppedAndAllArriveInOrderOnceRestarted) {
  Journal journal;
  journal.addWrittenByThread(slave_.get(), "stderr");
  for (std::uint64_t pass = 1; pass <= 3; ++pass) journal.write(errorEvent(pass, err::None, 0));
  // The writes have returned by now although nothing can leave the terminal. A byte seen here
  // would mean that the stop did not work and the test proves nothing about queueing.
  EXPECT_TRUE(pty_.readFromLine(1, milliseconds(100)).empty()) << "the terminal was meant to be stopped";

  restart();
  const auto lines = linesOf(readUntil("pass=3"));
  ASSERT_EQ(lines.size(), 3U);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto fields = testing::readLogfmt(lines[i]);
    ASSERT_TRUE(fields.has_value()) << lines[i];
    // Pass numbers 1, 2, 3 by position show both that no line is missing and that the order was
    // kept.
    EXPECT_EQ(fields->at("pass"), std::to_string(i + 1));
  }
}

TEST_F(JournalStoppedTerminal, LinesAFullQueueHasNoRoomForAreCountedAsLost) {
  Journal journal;
  journal.addWrittenByThread(slave_.get(), "stderr");
  const std::string filler(1000, 'x');
  // Each line is longer than 1000 bytes, so together they are more than twice what the queue holds
  // and a good part has to be refused.
  constexpr std::uint64_t kLines = 2 * BlockingLineWriter::kQueueBytes / 1000;
  for (std::uint64_t pass = 1; pass <= kLines; ++pass) {
    journal.write(JournalLine("filler").field("pass", pass).field("text", filler));
  }

  restart();
  // A quarter of the lines is about half a queue, so this one was surely taken, and its arrival
  // shows that the queue is draining. The blank after the number keeps a longer number with the
  // same first digits from matching.
  readUntil("pass=" + std::to_string(kLines / 4) + " ");
  // Whatever the queue took reaches the terminal before the report.
  journal.commit();
  // Gives the journal an occasion to report the loss, and gives the reading below a last line to
  // wait for.
  journal.write(JournalLine("after"));
  std::uint64_t arrived = 0;
  std::uint64_t lost = 0;
  for (const auto& line : linesOf(readUntil("event=after"))) {
    const auto fields = testing::readLogfmt(line);
    ASSERT_TRUE(fields.has_value()) << line;
    if (fields->at("event") == "filler") ++arrived;
    if (fields->count("lost") != 0) {
      EXPECT_EQ(fields->at("what"), "journal");
      // Assigned and not added up, so the sum below comes out only if a single report carries the
      // whole loss.
      lost = std::stoull(fields->at("lost"));
    }
  }
  EXPECT_GT(arrived, 0U);
  EXPECT_GT(lost, 0U);
  // Each line either arrived or was counted: one dropped in silence, or one both delivered and
  // reported lost, breaks the sum.
  EXPECT_EQ(arrived + lost, kLines);
}

TEST_F(JournalStoppedTerminal, TheEndDoesNotWaitForAStoppedTerminal) {
  const auto start = steady_clock::now();
  {
    // The block ends while the terminal is still stopped, so the time measured includes the
    // journal's destructor with a write that cannot finish.
    Journal journal;
    journal.addWrittenByThread(slave_.get(), "stderr");
    journal.write(JournalLine("last"));
    journal.commit();
  }
  // Far more than the end's bound, far less than forever.
  EXPECT_LT(steady_clock::now() - start, seconds(5));
  // The thread left blocked still owns what it writes with.
  slave_.reset();
  restart();
  // readUntil also returns when its time is up, so the text is searched again to tell arrival from
  // a timeout.
  EXPECT_NE(readUntil("event=last").find("event=last"), std::string::npos);
}

}  // namespace
}  // namespace sorvel
