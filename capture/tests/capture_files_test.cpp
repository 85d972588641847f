// Rotation, expiry and naming of archives on real files in a fresh temp dir,
// with the capture file open as channel 2 of a real channel table; the UTC
// clock is injected (the clock rules and the age of archives need it).

#include "capture/capture_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "capture/tests/logfmt_reader.h"
#include "platform/testing/temp_dir.h"

namespace sorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The line is never read here: the bytes are written as the handler would.
class UnusedLine : public SerialLine {
 public:
  bool isOpen() const override { return false; }
  void open(std::string_view /*settingsText*/) override {}
  void close() noexcept override {}
  bool atEnd() override { return true; }
  std::uint8_t readByte() override { return 0; }
  void writeByte(std::uint8_t /*byte*/) override {}
  bool lineFeedFlag() const override { return false; }
};

constexpr ChannelNumber kChannel = 2;
const WallClock::time_point kChristmas{std::chrono::seconds(1798192800)};  // 2026-12-25T10:00:00Z

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void place(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

class CaptureFilesTest : public ::testing::Test {
 protected:
  CaptureFilesTest() {
    oldDir_ = fs::current_path();
    fs::current_path(dir_.path());
  }
  ~CaptureFilesTest() override {
    files_.reset();
    channels_.closeAllChannels();
    journal_.reset();
    fs::current_path(oldDir_);
  }

  void start(const CaptureFileOptions& options) {
    journal_.emplace();
    journal_->addFile((dir_.path() / "events.log").string());
    CaptureFiles::Parts parts{channels_,
                              loop_,
                              watches_,
                              &*journal_,
                              [] { return std::uint64_t{1}; },
                              [this] { return now_; },
                              writeThroughTheTable()};
    files_.emplace(parts, options, kChannel);
    channels_.openChannel("A", kChannel, "cap.bin", 128);
    files_->opened("cap.bin");
  }

  // The run's write, as the program hands it to the channel.
  std::function<bool(std::string_view, std::size_t&)> writeThroughTheTable() {
    return [this](std::string_view bytes, std::size_t& taken) {
      return channels_.writeString(kChannel, bytes, &taken);
    };
  }

  // Each byte as a read of its own at `now_`, written by the reception
  // handler's run.
  void receive(std::string_view bytes) { receiveInto(*files_, bytes); }
  void receiveInto(CaptureFiles& files, std::string_view bytes) {
    for (char c : bytes) {
      files.beforeByte(ReadTime{Clock::now(), now_});
      std::size_t added = 0;
      files.addBytes(std::string_view(&c, 1), added);
      files.flushRun();
    }
  }

  std::vector<testing::LogfmtFields> events(std::string_view name) {
    std::vector<testing::LogfmtFields> found;
    std::istringstream lines(contents(dir_.path() / "events.log"));
    for (std::string line; std::getline(lines, line);) {
      std::optional<testing::LogfmtFields> fields = testing::readLogfmt(line);
      if (fields && (*fields)["event"] == name) found.push_back(*fields);
    }
    return found;
  }

  std::set<std::string> names() const {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir_.path()))
      found.insert(entry.path().filename().string());
    found.erase("events.log");
    return found;
  }

  fs::path path(std::string_view name) const { return dir_.path() / name; }

  testing::TempDir dir_{"sorvel-capture-files"};
  fs::path oldDir_;
  UnusedLine com1_;
  UnusedLine com2_;
  ChannelTable channels_{[](std::string_view) {}, com1_, com2_};
  EventLoop loop_;
  InotifyHub watches_{loop_};
  std::optional<Journal> journal_;
  WallClock::time_point now_ = kChristmas;
  std::optional<CaptureFiles> files_;
};

// With NAME.20300101T000000Z and NAME.20300101T000000Z-4294967295 there (a
// clock that once ran years ahead), rotations go on after them and never onto
// either: each old archive keeps its bytes.
TEST_F(CaptureFilesTest, ASequencePast32BitsNeverWrapsOntoAnArchive) {
  place(path("cap.bin.20300101T000000Z"), "first archive");
  place(path("cap.bin.20300101T000000Z-4294967295"), "last archive");
  start({.rotation = RotationRule{RotationRule::Kind::Size, 4}});
  receive("aaaabbbbcccc");
  EXPECT_EQ(contents(path("cap.bin.20300101T000000Z")), "first archive");
  EXPECT_EQ(contents(path("cap.bin.20300101T000000Z-4294967295")), "last archive");
  EXPECT_EQ(contents(path("cap.bin.20300101T000000Z-4294967296")), "aaaa");
  EXPECT_EQ(contents(path("cap.bin.20300101T000000Z-4294967297")), "bbbb");
  EXPECT_EQ(contents(path("cap.bin.20300101T000000Z-4294967298")), "cccc");
  EXPECT_EQ(events("rotate").size(), 3u);
}

// A name taken between the listing and the rename (a file made there by
// someone else, of any kind) is never replaced: the next name is taken.
TEST_F(CaptureFilesTest, ARenameNeverReplacesAFileMadeAtTheArchivesName) {
  start({.rotation = RotationRule{RotationRule::Kind::Size, 4}});
  // Made after the start's listing, as another program would.
  place(path("cap.bin.20261225T100000Z"), "someone else's");
  receive("aaaa");
  EXPECT_EQ(contents(path("cap.bin.20261225T100000Z")), "someone else's");
  EXPECT_EQ(contents(path("cap.bin.20261225T100000Z-2")), "aaaa");
}

struct Decoys {
  std::set<std::string> names;
};

// Around two real archives: a symbolic link and a directory with archive
// names, a link's target elsewhere, foreign names and an impossible date.
Decoys placeDecoys(const fs::path& dir, const fs::path& elsewhere) {
  place(elsewhere / "target", "not the program's");
  place(elsewhere / "target.timing", "not the program's either");
  fs::create_symlink(elsewhere / "target", dir / "cap.bin.20261220T100000Z");
  fs::create_symlink(elsewhere / "target.timing", dir / "cap.bin.20261220T100000Z.timing");
  fs::create_directory(dir / "cap.bin.20261220T110000Z");
  fs::create_directory(dir / "cap.bin.20261220T120000Z.zst");
  place(dir / "cap.bin.99991399T999999Z", "an impossible date");
  place(dir / "cap.bin.old", "foreign");
  place(dir / "other.bin.20261220T100000Z", "another capture's");
  place(dir / "cap.bin.20261220T100000Z.gz", "foreign suffix");
  return Decoys{{"cap.bin.20261220T100000Z", "cap.bin.20261220T100000Z.timing", "cap.bin.20261220T110000Z",
                 "cap.bin.20261220T120000Z.zst", "cap.bin.99991399T999999Z", "cap.bin.old",
                 "other.bin.20261220T100000Z", "cap.bin.20261220T100000Z.gz"}};
}

// Each limit, with decoys around, removes only the program's own archives,
// with their timing and compressed files, and journals why; the impossible
// date never takes over the naming.
TEST_F(CaptureFilesTest, LimitsRemoveOnlyTheProgramsOwnArchives) {
  struct Case {
    const char* name;
    CaptureFileOptions options;
    const char* reason;
  };
  const Case cases[] = {
      {"count", {.keep = 1}, "count"},
      {"size", {.keepSize = 12}, "size"},
      {"age", {.keepAge = 2h}, "age"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir elsewhere{"sorvel-elsewhere"};
    for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove_all(entry.path());
    const Decoys decoys = placeDecoys(dir_.path(), elsewhere.path());
    // Two archives of the program's, one compressed, three and one hours old.
    place(path("cap.bin.20261225T070000Z.zst"), "old-zst");
    place(path("cap.bin.20261225T070000Z.timing.zst"), "t");
    place(path("cap.bin.20261225T090000Z"), "newer");
    place(path("cap.bin.20261225T090000Z.timing"), "t");
    fs::last_write_time(path("cap.bin.20261225T070000Z.zst"), fs::file_time_type::clock::now() - 3h);
    fs::last_write_time(path("cap.bin.20261225T090000Z"), fs::file_time_type::clock::now() - 1h);
    now_ = WallClock::now();
    CaptureFileOptions options = c.options;
    options.rotation = RotationRule{RotationRule::Kind::Size, 1000};
    files_.reset();
    channels_.closeAllChannels();
    ::unlink("events.log");
    journal_.reset();
    start(options);

    std::set<std::string> expected = decoys.names;
    expected.insert({"cap.bin", "cap.bin.20261225T090000Z", "cap.bin.20261225T090000Z.timing"});
    EXPECT_EQ(names(), expected);
    EXPECT_EQ(contents(elsewhere.path() / "target"), "not the program's");
    const auto expired = events("expire");
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_EQ(expired[0].at("file"), "cap.bin.20261225T070000Z.zst");
    EXPECT_EQ(expired[0].at("reason"), c.reason);
  }
}

// While an archive is being compressed its plain and its zstd file are both
// there: the size limit counts it once, and keeps it.
TEST_F(CaptureFilesTest, AnArchiveUnderCompressionCountsOnceForTheSizeLimit) {
  place(path("cap.bin.20261225T070000Z"), std::string(100, 'a'));
  place(path("cap.bin.20261225T080000Z"), std::string(100, 'b'));
  place(path("cap.bin.20261225T080000Z.zst"), std::string(20, 'z'));  // its copy, half made
  start({.rotation = RotationRule{RotationRule::Kind::Size, 1000}, .keepSize = 200});
  EXPECT_TRUE(events("expire").empty());
  EXPECT_EQ(files_->archiveBytes(), 200u);
}

// The impossible date is no archive: a rotation is named for its own time.
TEST_F(CaptureFilesTest, AnImpossibleDateDoesNotTakeOverTheNaming) {
  place(path("cap.bin.99991399T999999Z"), "an impossible date");
  start({.rotation = RotationRule{RotationRule::Kind::Size, 4}, .keep = 1});
  receive("aaaabbbb");
  EXPECT_EQ(names(),
            (std::set<std::string>{"cap.bin", "cap.bin.99991399T999999Z", "cap.bin.20261225T100000Z-2"}));
  EXPECT_EQ(contents(path("cap.bin.99991399T999999Z")), "an impossible date");
}

// A board whose clock ran a day ahead is corrected: the bytes of "tomorrow"
// go to their own archive at once, named for their hour, and the hour
// boundary of today rotates again, without waiting a day.
TEST_F(CaptureFilesTest, TheClockMovedBackStartsANewPeriodAndItsBoundaryStillRotates) {
  now_ = kChristmas + 24h + 30min;  // 2026-12-26T10:30Z, a day ahead
  start({.rotation = RotationRule{RotationRule::Kind::Hourly, 0}});
  receive("ahead");
  now_ = kChristmas + 31min;  // corrected: 2026-12-25T10:31Z
  receive("today");
  EXPECT_EQ(contents(path("cap.bin.20261226T100000Z")), "ahead");
  EXPECT_EQ(contents(path("cap.bin")), "today");
  now_ = kChristmas + 1h + 1s;
  receive("next hour");
  EXPECT_EQ(contents(path("cap.bin.20261225T100000Z")), "today") << "named for the hour it holds";
  EXPECT_EQ(contents(path("cap.bin")), "next hour");
  const auto rotations = events("rotate");
  ASSERT_EQ(rotations.size(), 2u);
  EXPECT_EQ(rotations[1].at("reason"), "hourly");
}

// A quiet line: the bytes of the 09:00 hour reach their archive at 10:00 by
// the loop's timer, with no byte coming; an empty file is not rotated.
TEST_F(CaptureFilesTest, TheBoundaryTimerRotatesAFileThatHoldsBytesWithoutANewByte) {
  now_ = kChristmas - 1h + 59min + 59s + 800ms;  // 09:59:59.8Z
  start({.rotation = RotationRule{RotationRule::Kind::Hourly, 0}});
  receive("the 09:00 hour");
  now_ = kChristmas + 1s;  // the timer is due in about 200 ms
  const TimePoint giveUp = Clock::now() + 5s;
  while (!fs::exists(path("cap.bin.20261225T090000Z")) && Clock::now() < giveUp) {
    loop_.runOnce(giveUp);
    files_->followMovedFile();  // as the idle loop does after each wake-up
  }
  EXPECT_EQ(contents(path("cap.bin.20261225T090000Z")), "the 09:00 hour");
  EXPECT_EQ(contents(path("cap.bin")), "");
  // The next boundary's timer finds the file empty: nothing is rotated.
  now_ = kChristmas + 1h + 1s;
  loop_.runOnce(Clock::now() + 10ms);
  files_->followMovedFile();
  EXPECT_EQ(events("rotate").size(), 1u);
}

// A folder the program may not change (here: not writable by the user the
// child runs as): capture goes on in NAME past the size, and the rotation's
// failure is journalled once as what=rotate, not as the file's.
TEST_F(CaptureFilesTest, ARenameTheFolderRefusesKeepsCapturingAndIsJournalledOnce) {
  fs::create_directory(path("locked"));
  place(path("locked/cap.bin"), "");
  const pid_t child = ::fork();
  if (child == 0) {
    place(path("events.log"), "");
    ::chmod(path("locked").c_str(), 0555);
    ::chmod(dir_.path().c_str(), 0777);
    ::chmod(path("events.log").c_str(), 0666);
    if (::geteuid() == 0) {
      // root renames anywhere: the child becomes nobody, who owns the file only.
      if (::chown(path("locked/cap.bin").c_str(), 65534, 65534) != 0 || ::setgid(65534) != 0 ||
          ::setuid(65534) != 0)
        ::_exit(3);
    }
    bool ok = true;
    try {
      journal_.emplace();
      journal_->addFile((dir_.path() / "events.log").string());
      CaptureFiles::Parts parts{channels_,
                                loop_,
                                watches_,
                                &*journal_,
                                [] { return std::uint64_t{1}; },
                                [this] { return now_; },
                                writeThroughTheTable()};
      CaptureFiles files(parts, {.rotation = RotationRule{RotationRule::Kind::Size, 4}}, kChannel);
      channels_.openChannel("A", kChannel, "locked/cap.bin", 128);
      files.opened("locked/cap.bin");
      receiveInto(files, "aaaabbbbcccc");
      channels_.closeAllChannels();
    } catch (...) {
      ok = false;
    }
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::chmod(path("locked").c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_NE(WEXITSTATUS(status), 3) << "could not become nobody";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the rotation's failure ended the capture";
  EXPECT_EQ(contents(path("locked/cap.bin")), "aaaabbbbcccc") << "no byte after the size lost";
  const auto errors = events("error");
  ASSERT_EQ(errors.size(), 1u) << "journalled once";
  EXPECT_EQ(errors[0].at("what"), "rotate");
  EXPECT_EQ(errors[0].at("path"), "locked/cap.bin");
  EXPECT_EQ(errors[0].at("errno"), "EACCES");
  EXPECT_TRUE(events("rotate").empty());
}

}  // namespace
}  // namespace sorvel
