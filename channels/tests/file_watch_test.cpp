// The watch on the open capture file, on real files in a temp dir: what a
// rename, a deletion, a second link or a mere change of mode is taken for, and
// that the kernel's report reaches the event loop at once.

#include "channels/file_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "events/device_watch.h"
#include "platform/testing/temp_dir.h"

namespace sorvel {
namespace {

using namespace std::chrono_literals;

// The act is given the file's path and its directory as strings. The expected value is what
// changeOf says afterwards about the descriptor opened before the act.
struct ChangeCase {
  const char* name;
  std::function<void(const std::string& file, const std::string& dir)> act;
  FileChange expected;
  bool reported;  // the watch reports it (a replacement at the name alone is not)
};

// GoogleTest finds this by argument-dependent lookup and prints a case by its name instead of its
// raw bytes.
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class FileWatchCases : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(FileWatchCases, TellsWhatBecameOfTheOpenFile) {
  testing::TempDir dir{"sorvel-watch"};
  const std::string file = dir.file("cap.dat");
  std::ofstream(file) << "captured";
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND));
  ASSERT_TRUE(fd.valid());
  EventLoop loop;
  InotifyHub inotify(loop);
  bool reported = false;
  FileWatch watch(inotify, file, [&] { reported = true; });
  EXPECT_EQ(changeOf(fd.get(), file), FileChange::None);

  GetParam().act(file, dir.path().string());
  const TimePoint deadline = Clock::now() + 2s;
  while (GetParam().reported && !reported && Clock::now() < deadline) loop.runOnce(deadline);
  loop.pollNow();
  EXPECT_EQ(reported, GetParam().reported);
  EXPECT_EQ(changeOf(fd.get(), file), GetParam().expected);
}

namespace fs = std::filesystem;

// The report and the verdict are separate: a change of mode is reported and still gives None.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileWatchCases,
    ::testing::Values(
        ChangeCase{"renamed", [](auto& file, auto&) { fs::rename(file, file + ".1"); }, FileChange::Renamed,
                   true},
        ChangeCase{"renamed into another directory",
                   [](auto& file, auto& dir) {
                     fs::create_directory(dir + "/old");
                     fs::rename(file, dir + "/old/cap.dat");
                   },
                   FileChange::Renamed, true},
        ChangeCase{"renamed and a new file made at its name (logrotate's create)",
                   [](auto& file, auto&) {
                     // The descriptor follows its inode to the ".1" name, so the new file at the
                     // old name does not change the verdict.
                     fs::rename(file, file + ".1");
                     std::ofstream(file) << "";
                   },
                   FileChange::Renamed, true},
        ChangeCase{"deleted", [](auto& file, auto&) { fs::remove(file); }, FileChange::Deleted, true},
        ChangeCase{"deleted and made again at its name",
                   [](auto& file, auto&) {
                     // This removes the only link. The file made next is another one, so the open
                     // file still counts as deleted.
                     fs::remove(file);
                     std::ofstream(file) << "";
                   },
                   FileChange::Deleted, true},
        ChangeCase{"its name removed while a second link keeps it",
                   [](auto& file, auto&) {
                     // Two links now; the removal leaves one, so the file lives on under ".link"
                     // and counts as renamed.
                     fs::create_hard_link(file, file + ".link");
                     fs::remove(file);
                   },
                   FileChange::Renamed, true},
        ChangeCase{"only its mode changed", [](auto& file, auto&) { ::chmod(file.c_str(), 0600); },
                   FileChange::None, true},
        ChangeCase{"written to by someone else",
                   [](auto& file, auto&) { std::ofstream(file, std::ios::app) << "x"; }, FileChange::None,
                   false}));

// A restart closes the capture file and watches the new one: the watch of the
// one before must neither be reported to the new one nor leave a descriptor.
TEST(FileWatchRestarts, EachNewWatchHearsOnlyOfItsOwnFileAndNothingIsLeftOpen) {
  testing::TempDir dir{"sorvel-watch"};
  EventLoop loop;
  InotifyHub inotify(loop);
  const auto descriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  std::optional<std::ptrdiff_t> before;
  for (int pass = 0; pass < 100; ++pass) {
    const std::string file = dir.file("cap" + std::to_string(pass) + ".dat");
    std::ofstream(file) << "captured";
    bool reported = false;
    {
      FileWatch watch(inotify, file, [&] { reported = true; });
      if (!before) before = descriptors();
      loop.runOnce(Clock::now() + 5ms);
      ASSERT_FALSE(reported) << "pass " << pass << " was told of an earlier file";
    }
    fs::remove(file);  // after its watch: nobody listens
  }
  EXPECT_EQ(descriptors(), *before);
}

// The capture file's watch and the wait for a device's return share the run's
// one instance: each hears of its own changes, and neither takes the other's.
TEST(FileWatchBesideADeviceWait, EachHearsOnlyOfItsOwnChangesThroughTheOneInstance) {
  testing::TempDir dir{"sorvel-watch"};
  const std::string file = dir.file("cap.dat");
  std::ofstream(file) << "captured";
  fs::create_directory(dir.path() / "dev");
  EventLoop loop;
  InotifyHub inotify(loop);
  bool reported = false;
  FileWatch watch(inotify, file, [&] { reported = true; });
  DeviceWatch device(inotify, dir.file("dev/tty"), ReturnSign::PathExists);
  ASSERT_TRUE(watch.watching());
  ASSERT_TRUE(device.available());
  const auto runFor = [&](auto done) {
    const TimePoint deadline = Clock::now() + 2s;
    while (!done() && Clock::now() < deadline) loop.runOnce(deadline);
  };

  std::ofstream(dir.file("dev/tty")) << "";
  runFor([&] { return device.returned(); });
  EXPECT_TRUE(device.returned());
  EXPECT_FALSE(reported) << "the device's directory was taken for the capture file";

  fs::rename(file, file + ".1");
  runFor([&] { return reported; });
  EXPECT_TRUE(reported) << "the device's wait took the capture file's rename";
}

// A directory that a device's wait watches may make more changes than the
// kernel queues (all of /dev at a boot): the events it drops may be the
// capture file's, so the queue's overflow counts as a change of the file.
TEST(FileWatchBesideADeviceWait, AnOverflowOfTheSharedQueueIsToldToTheFileWatch) {
  std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
  long limit = 0;
  if (!(limitFile >> limit) || limit <= 0 || limit > 200000) {
    GTEST_SKIP() << "the inotify queue's length is unknown or too long to fill: " << limit;
  }
  testing::TempDir dir{"sorvel-watch"};
  const std::string file = dir.file("cap.dat");
  std::ofstream(file) << "captured";
  fs::create_directory(dir.path() / "dev");
  EventLoop loop;
  InotifyHub inotify(loop);
  bool reported = false;
  FileWatch watch(inotify, file, [&] { reported = true; });
  DeviceWatch device(inotify, dir.file("dev/tty"), ReturnSign::PathExists);
  ASSERT_TRUE(watch.watching());
  ASSERT_TRUE(device.available());

  // Not read in between: the queue fills before the capture file's change.
  for (long i = 0; i <= limit; ++i) {
    const std::string name = dir.file("dev/other-" + std::to_string(i));
    UniqueFd(::open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  }
  fs::rename(file, file + ".1");
  const TimePoint deadline = Clock::now() + 5s;
  while (!reported && Clock::now() < deadline) loop.runOnce(deadline);
  EXPECT_TRUE(reported) << "the capture file's change was lost in the overflow";
}

}  // namespace
}  // namespace sorvel
