// The metrics file: the model fed by journal lines and bytes, its text as a
// textfile collector reads it, the file replaced whole and never over the
// line, the capture file or the journal.

#include "capture/metrics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "capture/journal.h"
#include "capture/metrics_file.h"
#include "capture/tests/logfmt_reader.h"
#include "events/event_loop.h"
#include "platform/testing/temp_dir.h"

namespace sorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// A file that cannot be opened gives an empty string, not an error, because both stream iterators
// then compare equal at once. A missing metrics file therefore shows up later as a missing sample.
std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The samples of a rendered text by "name{labels}", with the HELP and TYPE
// lines checked to come, once each, before a family's samples.
std::map<std::string, std::string> samplesOf(const std::string& text) {
  std::map<std::string, std::string> samples;
  std::istringstream in(text);
  std::string line;
  // The family named by the last HELP line. It carries over from one line to the next, so the
  // order of the text is what the checks below test.
  std::string family;
  std::map<std::string, int> typed;
  while (std::getline(in, line)) {
    if (line.starts_with("# HELP ")) {
      // The prefix is seven characters long and the name runs to the next blank: "# HELP
      // sorvel_line_up ..." gives "sorvel_line_up".
      family = line.substr(7, line.find(' ', 7) - 7);
      continue;
    }
    if (line.starts_with("# TYPE ")) {
      // Compares just as many characters as the family's name has, so the metric type that follows
      // on the line does not matter here.
      EXPECT_EQ(line.substr(7, family.size()), family) << "TYPE right after its HELP";
      EXPECT_EQ(++typed[family], 1) << family << " declared twice";
      continue;
    }
    // Splits at the last blank, not the first, because a label value may hold blanks of its own,
    // as in device="COM \"1\"\n".
    const std::size_t blank = line.rfind(' ');
    EXPECT_NE(blank, std::string::npos) << line;
    const std::string series = line.substr(0, blank);
    EXPECT_TRUE(series.starts_with(family)) << series << " outside its family " << family;
    EXPECT_EQ(samples.count(series), 0U) << series << " twice";
    samples[series] = line.substr(blank + 1);
  }
  return samples;
}

TEST(MetricsLabelValue, EscapesWhatWouldEndOrBreakTheLabel) {
  EXPECT_EQ(metricsLabelValue("/dev/ttyUSB0"), "/dev/ttyUSB0");
  // Seven characters become ten: the quote, the backslash and the newline each turn into a
  // backslash and one more character. A raw newline would split the sample over two lines.
  EXPECT_EQ(metricsLabelValue("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
  EXPECT_EQ(metricsLabelValue("rfc2217://[::1]:2001"), "rfc2217://[::1]:2001");
}

// One model takes all the steps in turn, so each expected value rests on the steps before it.
// Moving or removing a step changes the counts of the later ones.
TEST(MetricsModel, ARunOfEventsGivesItsCountsAndStates) {
  MetricsModel model("/dev/ttyUSB0", true);
  const std::string d = "device=\"/dev/ttyUSB0\"";
  struct Step {
    const char* name;
    JournalLine line;
    // Just the series that matter to the step; those left out are not checked after it.
    std::vector<std::pair<std::string, std::string>> expected;  // series, value
  };
  const auto at = system_clock::time_point(seconds(1798848000)) + milliseconds(250);
  std::vector<Step> steps;
  steps.push_back({"start",
                   JournalLine("start"),
                   {{"sorvel_line_up{" + d + "}", "0"}, {"sorvel_passes_total{" + d + "}", "0"}}});
  steps.push_back({"first pass",
                   JournalLine("capture").field("pass", 1),
                   {{"sorvel_line_up{" + d + "}", "1"}, {"sorvel_passes_total{" + d + "}", "1"}}});
  steps.push_back({"quiet", JournalLine("quiet").field("pass", 1), {{"sorvel_quiet{" + d + "}", "1"}}});
  steps.push_back({"active", JournalLine("active").field("pass", 1), {{"sorvel_quiet{" + d + "}", "0"}}});
  steps.push_back({"rotation",
                   JournalLine("rotate").field("file", "a").field("bytes", 10),
                   {{"sorvel_rotations_total{" + d + "}", "1"}}});
  // The failure both takes the line down and opens a series for its code. The code is a label, so
  // each code has a count of its own.
  steps.push_back(
      {"a hang-up",
       JournalLine("error").field("pass", 1).field("code", 57),
       {{"sorvel_line_up{" + d + "}", "0"}, {"sorvel_errors_total{" + d + ",code=\"57\"}", "1"}}});
  // One line stands for four failures, so the count goes up by 4, not by 1. The series of code 57
  // keeps its 1.
  steps.push_back({"folded repeats of a missing device",
                   JournalLine("error").field("pass", 5).field("code", 68).field("repeated", 4),
                   {{"sorvel_errors_total{" + d + ",code=\"68\"}", "4"},
                    {"sorvel_errors_total{" + d + ",code=\"57\"}", "1"}}});
  // This error line has neither a pass nor a code, just the number of lost lines, and the count
  // for code 68 stays at 4.
  steps.push_back({"the journal's own loss is no failure of a pass",
                   JournalLine("error").field("what", "journal").field("lost", 3),
                   {{"sorvel_errors_total{" + d + ",code=\"68\"}", "4"}}});
  // The kinds that the line does not name are rendered too, at 0, as the break series shows.
  steps.push_back({"a pass that met line errors",
                   JournalLine("error").field("pass", 6).field("code", 57).field("pass-framing", 2),
                   {{"sorvel_line_errors_total{" + d + ",kind=\"framing\"}", "2"},
                    {"sorvel_line_errors_total{" + d + ",kind=\"break\"}", "0"}}});
  // These are the same two framing errors that the last pass reported, now as a total of the run.
  // Adding them again would give 4; the expected value stays 2.
  steps.push_back({"the next pass carries the run's totals so far",
                   JournalLine("capture")
                       .field("pass", 7)
                       .field("run-framing", 2)
                       .field("run-overflows", std::uint64_t{0}),
                   {{"sorvel_line_errors_total{" + d + ",kind=\"framing\"}", "2"}}});
  // The fields of a pass are added to what is there: framing goes from 2 to 3, and overflows from
  // 0 to 40.
  steps.push_back({"a later pass adds its own to them",
                   JournalLine("error")
                       .field("pass", 7)
                       .field("code", 57)
                       .field("pass-framing", 1)
                       .field("pass-overflows", 40),
                   {{"sorvel_line_errors_total{" + d + ",kind=\"framing\"}", "3"},
                    {"sorvel_line_errors_total{" + d + ",kind=\"overflow\"}", "40"}}});
  // The line carries the same break twice, as the pass's own count and within the run's total, and
  // it must be counted once. Parity is in neither and stays 0.
  steps.push_back({"the end's totals of the run",
                   JournalLine("end")
                       .field("pass-breaks", 1)
                       .field("run-breaks", 1)
                       .field("run-framing", 3)
                       .field("run-overflows", 40),
                   {{"sorvel_line_errors_total{" + d + ",kind=\"break\"}", "1"},
                    {"sorvel_line_errors_total{" + d + ",kind=\"framing\"}", "3"},
                    {"sorvel_line_errors_total{" + d + ",kind=\"parity\"}", "0"},
                    {"sorvel_line_up{" + d + "}", "0"}}});
  // A run total of 1 is below the 3 already shown and must not lower it; a collector takes a
  // falling counter for a restart.
  steps.push_back({"a counter never falls",
                   JournalLine("capture").field("run-framing", 1),
                   {{"sorvel_line_errors_total{" + d + ",kind=\"framing\"}", "3"}}});
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    model.onEvent(step.line);
    // Bytes reach the model by a call of their own, not by a journal line. This step is picked by
    // its name, so renaming it would leave the byte and time checks after the loop without their
    // input.
    if (std::string(step.name) == "rotation") model.onBytes(1234, at);
    const std::map<std::string, std::string> samples = samplesOf(model.render());
    for (const auto& [series, value] : step.expected) {
      // Stops the test when the series is absent, since at() on the next line would throw.
      ASSERT_EQ(samples.count(series), 1U) << series;
      EXPECT_EQ(samples.at(series), value) << series;
    }
  }
  std::map<std::string, std::string> samples = samplesOf(model.render());
  // The bytes=10 of the rotation line is not added to the captured bytes, which would otherwise
  // read 1244.
  EXPECT_EQ(samples.at("sorvel_captured_bytes_total{" + d + "}"), "1234");
  // The end's count takes in the bytes it wrote from the ring.
  model.onEvent(JournalLine("end").field("reason", "signal").field("bytes", 1300));
  // The end's count replaces the running one when it is higher: 1300, not 1234 + 1300.
  EXPECT_EQ(samplesOf(model.render()).at("sorvel_captured_bytes_total{" + d + "}"), "1300");
  samples = samplesOf(model.render());
  // The time given to onBytes, with its 250 milliseconds kept as three decimals. The bytes taken
  // from the end line do not move it.
  EXPECT_EQ(samples.at("sorvel_last_byte_timestamp_seconds{" + d + "}"), "1798848000.250");
  // Neither the rotation nor the end line gives the model a size of the archives, so the gauge
  // stays at its start value.
  EXPECT_EQ(samples.at("sorvel_archive_bytes{" + d + "}"), "0");
}

TEST(MetricsModel, MarksAreCountedByNameFromZero) {
  // The names are given up front, so that each mark has a sample before it is first seen. The
  // second name holds quotes, to show that mark labels are escaped as the device's is.
  MetricsModel model("/dev/ttyUSB0", false, {"panic", "boot \"A\""});
  const std::string d = "device=\"/dev/ttyUSB0\"";
  std::map<std::string, std::string> samples = samplesOf(model.render());
  EXPECT_EQ(samples.at("sorvel_marks_total{" + d + ",mark=\"panic\"}"), "0");
  EXPECT_EQ(samples.at("sorvel_marks_total{" + d + ",mark=\"boot \\\"A\\\"\"}"), "0");
  for (int i = 0; i < 3; ++i) model.onEvent(JournalLine("mark").field("name", "panic").field("offset", 10));
  // A rotation caused by a mark counts as a rotation; the mark count moves with "mark" lines, so
  // panic stays at 3 below.
  model.onEvent(JournalLine("rotate").field("file", "a").field("reason", "mark").field("mark", "boot"));
  samples = samplesOf(model.render());
  EXPECT_EQ(samples.at("sorvel_marks_total{" + d + ",mark=\"panic\"}"), "3");
  EXPECT_EQ(samples.at("sorvel_rotations_total{" + d + "}"), "1");
  // A model built without mark names renders no series for them, not even at zero.
  EXPECT_EQ(
      samplesOf(MetricsModel("x", false).render()).count("sorvel_marks_total{device=\"x\",mark=\"panic\"}"),
      0U);
}

TEST(MetricsModel, TheTextIsWhatACollectorTakes) {
  // A device name with quotes and a newline puts the escaping to the test in each sample at once.
  // The false leaves out the quiet gauge.
  MetricsModel quietless("COM \"1\"\n", false);
  const std::string text = quietless.render();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const std::map<std::string, std::string> samples = samplesOf(text);
  EXPECT_EQ(text.find("sorvel_quiet"), std::string::npos) << "no quiet gauge without --quiet-after";
  // The brace limits the search to samples, so HELP and TYPE lines of this family may still be in
  // the text.
  EXPECT_EQ(text.find("sorvel_last_byte_timestamp_seconds{"), std::string::npos)
      << "no time of a last byte before the first";
  for (const auto& [series, value] : samples) {
    EXPECT_NE(series.find("device=\"COM \\\"1\\\"\\n\""), std::string::npos) << series;
    EXPECT_EQ(value.find(' '), std::string::npos) << "no time stamp after the value: " << series;
  }
  // Each family must be declared from the start, whether or not it has a sample yet. The blank
  // after the name keeps a longer name from matching.
  for (const char* family :
       {"sorvel_captured_bytes_total", "sorvel_line_up", "sorvel_passes_total", "sorvel_errors_total",
        "sorvel_line_errors_total", "sorvel_rotations_total", "sorvel_archive_bytes"}) {
    EXPECT_NE(text.find(std::string("# TYPE ") + family + " "), std::string::npos) << family;
  }
}

class MetricsFileTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_.file(name); }
  testing::TempDir dir_{"sorvel-metrics"};
};

TEST_F(MetricsFileTest, ReplacesTheFileWholeAndLeavesNoTemporaryName) {
  // The empty second argument means that no file is held to be another sink, so the replacement
  // goes ahead.
  const MetricsFile file(path("x.prom"), {});
  ASSERT_EQ(file.replace("a 1\n"), 0);
  ASSERT_EQ(file.replace("b 2\n"), 0);
  EXPECT_EQ(readWhole(path("x.prom")), "b 2\n");
  EXPECT_FALSE(fs::exists(path("x.prom.tmp")));
}

TEST_F(MetricsFileTest, NeverReplacesAnotherSinkNorWritesThroughAPlantedLink) {
  std::ofstream(path("cap.bin")) << "captured bytes";
  std::ofstream(path("line")) << "the line";
  struct stat capture {};
  ASSERT_EQ(::stat(path("cap.bin").c_str(), &capture), 0);
  // Tells the capture file by device and inode, not by path, so that it is known under its second
  // name too. The stat result is copied into the lambda.
  auto isCapture = [capture](const struct stat& file) {
    return file.st_dev == capture.st_dev && file.st_ino == capture.st_ino;
  };
  // A hard link: the metrics name is the capture file itself.
  ASSERT_EQ(::link(path("cap.bin").c_str(), path("x.prom").c_str()), 0);
  // A link planted at the temporary name, into the line.
  fs::create_symlink(path("line"), path("x.prom.tmp"));
  const MetricsFile file(path("x.prom"), isCapture);
  // The refusal comes back as an errno value, where success is 0, and it leaves both files and the
  // metrics name as they were.
  EXPECT_EQ(file.replace("m 1\n"), EEXIST);
  EXPECT_EQ(readWhole(path("cap.bin")), "captured bytes");
  EXPECT_EQ(readWhole(path("line")), "the line");
  EXPECT_TRUE(fs::exists(path("x.prom")));
  // Looks at the link itself. A plain exists() would follow it to its target and so could not tell
  // a removed link from a dangling one.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path("x.prom.tmp"))));
}

TEST_F(MetricsFileTest, EventsWriteAtOnceBytesSetOneTimerAndAFailureIsJournalledOnce) {
  EventLoop loop;
  Journal journal;
  journal.addFile(path("events.log"));
  const std::string metrics = path("sub/x.prom");
  // Declared after the loop and the journal, so it is destroyed before them. The callback supplies
  // the size of the archives, 77, seen in the file below.
  MetricsPublisher publisher({loop, journal, [] { return std::uint64_t{77}; }},
                             MetricsModel("/dev/ttyS0", false), MetricsFile(metrics, {}));
  // The folder is missing: the failure is told once, not at every event.
  journal.write(JournalLine("capture").field("pass", 1));
  journal.write(JournalLine("rotate").field("file", "a").field("bytes", 1));
  fs::create_directory(path("sub"));
  // The first event whose write can succeed, as the folder now exists. It needs no new publisher
  // and no reset after the failures.
  journal.write(JournalLine("rotate").field("file", "b").field("bytes", 1));
  std::vector<std::string> lost;
  std::ifstream log(path("events.log"));
  for (std::string line; std::getline(log, line);) {
    if (line.find("event=metrics-lost") != std::string::npos) lost.push_back(line);
  }
  ASSERT_EQ(lost.size(), 1U);
  const auto fields = testing::readLogfmt(lost.front());
  ASSERT_TRUE(fields.has_value());
  EXPECT_EQ(fields->at("errno"), "ENOENT");
  EXPECT_EQ(fields->at("path"), metrics);
  std::map<std::string, std::string> samples = samplesOf(readWhole(metrics));
  // Both rotations are there although the first could not be written: the model keeps counting
  // while the file fails.
  EXPECT_EQ(samples.at("sorvel_rotations_total{device=\"/dev/ttyS0\"}"), "2");
  EXPECT_EQ(samples.at("sorvel_archive_bytes{device=\"/dev/ttyS0\"}"), "77");
  // Bytes alone wait for the timer: no write per byte, one timer at a time.
  EXPECT_FALSE(publisher.timerSet()) << "an idle line must cost no wake-up";
  publisher.onBytes(3);
  publisher.onBytes(4);
  EXPECT_TRUE(publisher.timerSet());
  // The loop is not run in this test, so the timer cannot fire and the file still holds the text
  // of the last event.
  samples = samplesOf(readWhole(metrics));
  EXPECT_EQ(samples.at("sorvel_captured_bytes_total{device=\"/dev/ttyS0\"}"), "0");
  // The next event writes them and the timer goes.
  journal.write(JournalLine("quiet"));
  EXPECT_FALSE(publisher.timerSet());
  samples = samplesOf(readWhole(metrics));
  // The two calls, 3 and 4 bytes, were added up in the model while they waited.
  EXPECT_EQ(samples.at("sorvel_captured_bytes_total{device=\"/dev/ttyS0\"}"), "7");
}

}  // namespace
}  // namespace sorvel
