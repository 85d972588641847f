// The journal: logfmt quoting, the time stamp, the event lines, and the
// writes on real files and FIFOs: appended, one line per write, never waiting
// for a reader that does not read, and the lost lines reported once.

#include "capture/journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/testing/temp_dir.h"

namespace sorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

TEST(LogfmtValue, QuotesOnlyWhatWouldSplitOrHideTheValue) {
  struct Case {
    std::string value;
    std::string written;
  };
  const Case cases[] = {
      {"run.bin", "run.bin"},
      {"COM1:9600,n,8,1", "COM1:9600,n,8,1"},
      {"/dev/ttyUSB0", "/dev/ttyUSB0"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(back\slash here)", R"("back\\slash here")"},
      {"line\nend", R"("line\nend")"},
      {"cr\rtab\t", R"("cr\rtab\t")"},
      {std::string("nul\0bell\x07", 9), R"("nul\x00bell\x07")"},
      {"del\x7F", R"("del\x7F")"},
      {"k\xC3\xA4yr\xC3\xA4", "k\xC3\xA4yr\xC3\xA4"},  // UTF-8 passes unchanged
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(logfmtValue(c.value), c.written);
  }
}

TEST(JournalTimestamp, IsUtcWithMilliseconds) {
  // 2026-12-25 01:02:03.045 UTC
  const system_clock::time_point when = system_clock::time_point(seconds(1798160523)) + milliseconds(45);
  EXPECT_EQ(journalTimestamp(when), "2026-12-25T01:02:03.045Z");
  EXPECT_EQ(journalTimestamp(system_clock::time_point(seconds(0))), "1970-01-01T00:00:00.000Z");
}

// A logger started today runs past 2038, when a 32-bit time_t wraps (armhf
// without 64-bit time): the journal must keep counting.
TEST(JournalTimestamp, IsRightPast2038) {
  const struct {
    std::int64_t seconds;
    const char* text;
  } cases[] = {
      {2147483647, "2038-01-19T03:14:07.999Z"},  // the last second of a signed 32-bit time_t
      {2147483648, "2038-01-19T03:14:08.999Z"},
      {4294967296, "2106-02-07T06:28:16.999Z"},  // past an unsigned 32-bit count too
  };
  static_assert(sizeof(std::time_t) == 8, "time stamps must be 64-bit on every build");
  for (const auto& c : cases) {
    const system_clock::time_point when = system_clock::time_point(seconds(c.seconds)) + milliseconds(999);
    EXPECT_EQ(journalTimestamp(when), c.text) << c.seconds;
  }
}

TEST(JournalEvents, CarryTheirFieldsInOrder) {
  const system_clock::time_point when = system_clock::time_point(seconds(1798160523));
  const std::string stamp = "2026-12-25T01:02:03.000Z ";
  JournalLine line("capture", when);
  line.field("pass", std::uint64_t{3}).field("file", "my run.bin");
  EXPECT_EQ(line.text(), stamp + "event=capture pass=3 file=\"my run.bin\"\n");

  auto withoutStamp = [](const JournalLine& event) { return event.text().substr(25); };
  EXPECT_EQ(withoutStamp(captureEvent(1, "cap.dat", "COM1:9600,n,8,1", "/dev/ttyUSB0")),
            "event=capture pass=1 file=cap.dat line=COM1:9600,n,8,1 device=/dev/ttyUSB0\n");
  EXPECT_EQ(withoutStamp(errorEvent(2, 57, 1234)),
            "event=error pass=2 code=57 meaning=\"serial line error or hang-up\" bytes=1234\n");
  EXPECT_EQ(withoutStamp(errorEvent(3, 68, 0)),
            "event=error pass=3 code=68 meaning=\"device unavailable\" bytes=0\n");
  EXPECT_EQ(withoutStamp(endEvent({EndReason::Signal, 99})), "event=end reason=signal bytes=99\n");
  EXPECT_EQ(withoutStamp(endEvent({EndReason::Quit, 5, 2})), "event=end reason=quit bytes=5 dropped=2\n");
  EXPECT_EQ(withoutStamp(endEvent({EndReason::Fatal, 0, std::nullopt, 14, 1302})),
            "event=end reason=fatal code=14 meaning=\"out of string space\" location=1302 bytes=0\n");

  CommandLine options;
  options.fileName = "run.bin";
  options.portSettings = "COM1:9600,n,8,1";
  options.noScreen = true;
  EXPECT_EQ(withoutStamp(startEvent(options, "1.0.0", 4242)),
            "event=start version=1.0.0 pid=4242 mode=no-screen file=run.bin line=COM1:9600,n,8,1\n");
}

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
  std::ofstream(path) << "earlier run\n";
  {
    Journal journal;
    journal.addFile(path);
    journal.write(JournalLine("one"));
    journal.write(JournalLine("two"));
    journal.commit();
  }
  const std::string content = contentOf(path);
  ASSERT_EQ(content.rfind("earlier run\n", 0), 0u) << content;
  EXPECT_NE(content.find("Z event=one\n"), std::string::npos) << content;
  EXPECT_NE(content.find("Z event=two\n"), std::string::npos) << content;
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 3);
}

TEST_F(JournalFiles, AFileThatCannotBeOpenedIsAnErrorNamingIt) {
  Journal journal;
  try {
    journal.addFile(dir_.path() / "missing" / "events.log");
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
    EXPECT_NE(std::string(e.what()).find("missing/events.log"), std::string::npos) << e.what();
  }
}

TEST_F(JournalFiles, AReaderThatStopsReadingLosesLinesButNeverHoldsTheWriterUp) {
  const fs::path fifo = dir_.path() / "events.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
  ASSERT_TRUE(reader);
  Journal journal;
  journal.addFile(fifo);
  // A pipe holds 64 KiB by default: far fewer lines than these fill it, and
  // every further write fails at once instead of blocking.
  const std::string padding(200, 'x');
  for (int i = 0; i < 2000; ++i) journal.write(JournalLine("filler").field("padding", padding));

  std::string drained;
  char buffer[65536];
  for (ssize_t n; (n = ::read(reader.get(), buffer, sizeof buffer)) > 0;) drained.append(buffer, n);
  ASSERT_LT(std::count(drained.begin(), drained.end(), '\n'), 2000);
  EXPECT_EQ(drained.back(), '\n') << "a line was cut";

  journal.write(JournalLine("after"));
  std::string later;
  for (ssize_t n; (n = ::read(reader.get(), buffer, sizeof buffer)) > 0;) later.append(buffer, n);
  const long lost = 2000 - std::count(drained.begin(), drained.end(), '\n');
  EXPECT_NE(later.find("Z event=journal lost=" + std::to_string(lost) +
                       " error=\"Resource temporarily unavailable\"\n"),
            std::string::npos)
      << later;
  EXPECT_NE(later.find("Z event=after\n"), std::string::npos) << later;
  EXPECT_EQ(std::count(later.begin(), later.end(), '\n'), 2) << "the loss is reported once";
}

}  // namespace
}  // namespace sorvel
