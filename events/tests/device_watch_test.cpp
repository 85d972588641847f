/*
 * Checks where `watchPointsFor` places watches for a path, and when a `DeviceWatch` decides that
 * the path is back, using real files in a temporary directory and the kernel's own inotify. The
 * plan tests need no loop: they build a tree and compare the points. The others make an
 * `EventLoop`, then an `InotifyHub`, then the watch, an order that matters because destruction
 * runs backwards and the hub must outlive its watches but go before the loop. Files are changed on
 * the same thread, so events stay queued in the kernel until `settle` or `runUntil` runs the loop.
 * `settle` serves checks that nothing has returned yet, `runUntil` those that wait for a return.
 */
#include "events/device_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/temp_dir.h"

namespace sorvel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The temporary stream is closed at the end of the statement, so creation, write and close have
// all happened by the time this returns.
void makeFile(const std::string& path) { std::ofstream(path).put('x'); }

// Runs the loop until `done` holds or a generous bound passes.
bool runUntil(EventLoop& loop, const std::function<bool()>& done, Duration bound = 5s) {
  // The end is fixed once: a pass may finish early on an unrelated event, and the passes together
  // must still keep to the bound.
  const TimePoint end = Clock::now() + bound;
  while (!done() && Clock::now() < end) loop.runOnce(end);
  // Asked again rather than assumed false, since the last pass may have met the condition just as
  // the time ran out.
  return done();
}

// Lets whatever the kernel queued be taken, without waiting for anything.
void settle(EventLoop& loop) {
  // Several passes, because handling one batch can set new watches whose events only a later pass
  // sees. With nothing queued this costs about 60 ms.
  for (int i = 0; i < 3; ++i) loop.runOnce(Clock::now() + 20ms);
}

// The watches the run's inotify instance holds, as the kernel lists them.
int watchesHeld(const InotifyHub& inotify) {
  // Before the first listener `fd()` is -1, no such entry opens, and the count is 0.
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(inotify.fd()));
  int count = 0;
  // The kernel writes one such line for each watch; searching from position 0 accepts the text
  // only at the start of a line.
  for (std::string line; std::getline(info, line);) count += line.rfind("inotify wd:", 0) == 0 ? 1 : 0;
  return count;
}

int openDescriptors() {
  int count = 0;
  // The iteration holds a descriptor of its own, which is listed too. Both counts in a comparison
  // include it, so it cancels out.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// The expected directories are relative because the temporary root is known only at run time. In
// the cases below the last member of a point is true for the path's final name or a link's, and
// false for a missing directory on the way.
struct PlanCase {
  const char* what;
  std::function<void(const fs::path& root)> make;
  std::string path;                  // under the root
  std::vector<WatchPoint> expected;  // directories relative to the root ("" is the root)
};

class WatchPlanTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(WatchPlanTest, WatchesWhereTheDeviceCanAppear) {
  const testing::TempDir dir("watch-plan");
  const PlanCase& c = GetParam();
  // The tree must stand before the plan is asked for, since the plan depends on which directories
  // and links exist.
  c.make(dir.path());
  std::vector<WatchPoint> expected;
  for (WatchPoint point : c.expected) {
    point.directory = (dir.path() / point.directory).lexically_normal().string();
    // Joining "" to a root such as /tmp/x gives "/tmp/x/", and normalising keeps that slash, so it
    // is cut to "/tmp/x". The size test spares a bare "/".
    if (point.directory.size() > 1 && point.directory.back() == '/') point.directory.pop_back();
    expected.push_back(point);
  }
  EXPECT_EQ(watchPointsFor((dir.path() / c.path).string()), expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WatchPlanTest,
    ::testing::Values(PlanCase{"a missing node in an existing directory",
                               [](const fs::path&) {},
                               "ttyUSB0",
                               {{"", "ttyUSB0", true}}},
                      PlanCase{"missing directories: the nearest ancestor, for the next one",
                               [](const fs::path& root) { fs::create_directory(root / "dev"); },
                               "dev/serial/by-id/usb-X",
                               {{"dev", "serial", false}}},
                      PlanCase{"a link to a node elsewhere: the link's directory and the target's",
                               [](const fs::path& root) {
                                 fs::create_directories(root / "by-id");
                                 fs::create_directories(root / "dev");
                                 // A relative target is resolved from the link's own directory:
                                 // by-id/../dev/ttyUSB1 is dev/ttyUSB1, hence the second point in
                                 // dev.
                                 fs::create_symlink("../dev/ttyUSB1", root / "by-id/usb-X");
                               },
                               "by-id/usb-X",
                               {{"by-id", "usb-X", true}, {"dev", "ttyUSB1", true}}},
                      PlanCase{
                          "a link whose target's directory is missing",
                          [](const fs::path& root) { fs::create_symlink(root / "gone/tty", root / "link"); },
                          "link",
                          {{"", "link", true}, {"", "gone", false}}},
                      PlanCase{"a chain of links is followed to its end",
                               [](const fs::path& root) {
                                 fs::create_symlink("b", root / "a");
                                 fs::create_symlink("c", root / "b");
                               },
                               "a",
                               {{"", "a", true}, {"", "b", true}, {"", "c", true}}}));

TEST(WatchPlan, ALoopOfLinksEndsAfterAFewLinks) {
  const testing::TempDir dir("watch-plan");
  fs::create_symlink("b", dir.path() / "a");
  fs::create_symlink("a", dir.path() / "b");
  const auto points = watchPointsFor(dir.file("a"));
  // Only two names exist, so more than two points means the walk came round to a name again; the
  // upper bound shows that it still stops.
  EXPECT_GT(points.size(), 2u);
  EXPECT_LT(points.size(), 20u);
}

TEST(DeviceWatch, PathExistsEndsAtOnceWhenTheDeviceIsAlreadyThere) {
  const testing::TempDir dir("watch");
  makeFile(dir.file("tty"));
  EventLoop loop;
  InotifyHub inotify(loop);
  DeviceWatch watch(inotify, dir.file("tty"), ReturnSign::PathExists);
  ASSERT_TRUE(watch.available());
  // No pass of the loop comes before this: the answer has to come from a look at the path, as no
  // event will follow.
  EXPECT_TRUE(watch.returned());
}

TEST(DeviceWatch, StepsDownAsMissingDirectoriesAppearAndEndsWithTheDevice) {
  const testing::TempDir dir("watch");
  const fs::path byId = dir.path() / "serial/by-id";
  EventLoop loop;
  InotifyHub inotify(loop);
  DeviceWatch watch(inotify, (byId / "usb-X").string(), ReturnSign::PathExists);
  ASSERT_TRUE(watch.available());
  EXPECT_FALSE(watch.returned());

  fs::create_directory(dir.path() / "serial");
  // Taking the events here lets the watch move down to the new directory before the next one is
  // made.
  settle(loop);
  EXPECT_FALSE(watch.returned());
  fs::create_directory(byId);
  settle(loop);
  EXPECT_FALSE(watch.returned());
  // The target comes first, so the path resolves as soon as the link is made.
  makeFile(dir.file("ttyUSB0"));
  fs::create_symlink("../../ttyUSB0", byId / "usb-X");
  EXPECT_TRUE(runUntil(loop, [&] { return watch.returned(); }));
}

TEST(DeviceWatch, ADirectoryTreeMadeAtOnceIsNotMissed) {
  const testing::TempDir dir("watch");
  EventLoop loop;
  InotifyHub inotify(loop);
  DeviceWatch watch(inotify, dir.file("a/b/c/tty"), ReturnSign::PathExists);
  ASSERT_TRUE(watch.available());
  // The whole tree is there before the loop runs, so only the making of "a" happens in a watched
  // directory. The rest must be found by looking, not by waiting for events.
  fs::create_directories(dir.path() / "a/b/c");
  makeFile(dir.file("a/b/c/tty"));
  EXPECT_TRUE(runUntil(loop, [&] { return watch.returned(); }));
}

TEST(DeviceWatch, ALinkReturnsWhenItsDanglingTargetIsMade) {
  const testing::TempDir dir("watch");
  fs::create_directory(dir.path() / "dev");
  fs::create_symlink(dir.path() / "dev/ttyUSB0", dir.path() / "link");
  EventLoop loop;
  InotifyHub inotify(loop);
  DeviceWatch watch(inotify, dir.file("link"), ReturnSign::PathExists);
  ASSERT_TRUE(watch.available());
  // The link itself exists already, so this holds only if existence is judged by what the link
  // leads to.
  EXPECT_FALSE(watch.returned());
  makeFile(dir.file("dev/ttyUSB0"));
  EXPECT_TRUE(runUntil(loop, [&] { return watch.returned(); }));
}

TEST(DeviceWatch, TheLinksDirectoryRemovedAndMadeAgainIsFollowed) {
  const testing::TempDir dir("watch");
  const fs::path byId = dir.path() / "by-id";
  fs::create_directory(byId);
  EventLoop loop;
  InotifyHub inotify(loop);
  DeviceWatch watch(inotify, (byId / "usb-X").string(), ReturnSign::PathExists);
  ASSERT_TRUE(watch.available());
  fs::remove(byId);
  // The removal is handled on its own, so the watch has to fall back to the parent before the
  // directory is there again.
  settle(loop);
  fs::create_directory(byId);
  settle(loop);
  EXPECT_FALSE(watch.returned());
  makeFile((byId / "usb-X").string());
  EXPECT_TRUE(runUntil(loop, [&] { return watch.returned(); }));
}

TEST(DeviceWatch, EntryChangesWaitsForTheEntryItselfNotItsNeighbours) {
  const testing::TempDir dir("watch");
  makeFile(dir.file("tty"));
  EventLoop loop;
  InotifyHub inotify(loop);
  DeviceWatch watch(inotify, dir.file("tty"), ReturnSign::EntryChanges);
  ASSERT_TRUE(watch.available());
  EXPECT_FALSE(watch.returned());
  // The neighbour lies in the same directory, so its events can reach the watch and must be told
  // apart by name.
  makeFile(dir.file("tty-other"));
  ::chmod(dir.file("tty-other").c_str(), 0600);
  settle(loop);
  EXPECT_FALSE(watch.returned());
  ::chmod(dir.file("tty").c_str(), 0666);
  EXPECT_TRUE(runUntil(loop, [&] { return watch.returned(); }));
}

TEST(DeviceWatch, UnrelatedNamesInAWatchedDirectoryMakeNoNewPlan) {
  const testing::TempDir dir("watch");
  fs::create_directory(dir.path() / "by-id");
  EventLoop loop;
  InotifyHub inotify(loop);
  // A missing directory on the way: its parent is watched for it.
  DeviceWatch watch(inotify, dir.file("by-id/sub/usb-X"), ReturnSign::PathExists);
  ASSERT_TRUE(watch.available());
  const std::uint64_t plans = watch.plansMade();
  for (int i = 0; i < 200; ++i) makeFile(dir.file("by-id/other-" + std::to_string(i)));
  settle(loop);
  EXPECT_EQ(watch.plansMade(), plans);
  EXPECT_FALSE(watch.returned());
  fs::create_directory(dir.path() / "by-id" / "sub");
  makeFile(dir.file("by-id/sub/usb-X"));
  EXPECT_TRUE(runUntil(loop, [&] { return watch.returned(); }));
}

TEST(DeviceWatch, ARelativePathWithItsWorkingDirectoryRemovedDoesNotThrow) {
  const testing::TempDir dir("watch");
  // The working directory belongs to the whole process, so it is put back at the end for the tests
  // that follow.
  const fs::path before = fs::current_path();
  fs::create_directory(dir.path() / "gone");
  ASSERT_EQ(::chdir((dir.path() / "gone").c_str()), 0);
  fs::remove(dir.path() / "gone");
  EventLoop loop;
  InotifyHub inotify(loop);
  EXPECT_NO_THROW({
    DeviceWatch watch(inotify, "ttyUSB0", ReturnSign::PathExists);
    EXPECT_FALSE(watch.returned());
  });
  ASSERT_EQ(::chdir(before.c_str()), 0);
}

TEST(DeviceWatch, EntryChangesOfALinksTargetCount) {
  const testing::TempDir dir("watch");
  fs::create_directory(dir.path() / "dev");
  makeFile(dir.file("dev/ttyUSB0"));
  fs::create_symlink("dev/ttyUSB0", dir.path() / "link");
  EventLoop loop;
  InotifyHub inotify(loop);
  DeviceWatch watch(inotify, dir.file("link"), ReturnSign::EntryChanges);
  ASSERT_TRUE(watch.available());
  ::chmod(dir.file("dev/ttyUSB0").c_str(), 0660);
  EXPECT_TRUE(runUntil(loop, [&] { return watch.returned(); }));
}

TEST(DeviceWatch, AnEntryMadeButRemovedBeforeItIsSeenDoesNotEndTheWait) {
  const testing::TempDir dir("watch");
  EventLoop loop;
  InotifyHub inotify(loop);
  DeviceWatch watch(inotify, dir.file("tty"), ReturnSign::EntryChanges);
  makeFile(dir.file("tty"));
  fs::remove(dir.file("tty"));
  // Creation and removal are both queued by now, so when the first is read the entry is already
  // gone.
  settle(loop);
  EXPECT_FALSE(watch.returned());
}

TEST(DeviceWatch, NothingChangingWakesNothing) {
  const testing::TempDir dir("watch");
  EventLoop loop;
  InotifyHub inotify(loop);
  DeviceWatch watch(inotify, dir.file("tty"), ReturnSign::PathExists);
  const std::uint64_t before = loop.sleeps();
  loop.runOnce(Clock::now() + 100ms);
  EXPECT_EQ(loop.sleeps(), before + 1);  // the one wait, ended by its deadline
  EXPECT_FALSE(watch.returned());
}

TEST(DeviceWatch, AThousandWaitsLeaveNoDescriptorOrWatchBehind) {
  const testing::TempDir dir("watch");
  fs::create_directory(dir.path() / "dev");
  fs::create_symlink(dir.path() / "dev/tty", dir.path() / "link");
  EventLoop loop;
  InotifyHub inotify(loop);
  std::optional<int> before;  // with the run's instance, made at the first wait
  for (int i = 0; i < 1000; ++i) {
    DeviceWatch watch(inotify, dir.file("link"), ReturnSign::EntryChanges);
    ASSERT_TRUE(watch.available()) << "wait " << i << ": " << watch.error();
    // One watch is on the link's directory, the other on dev, where its target would appear.
    ASSERT_EQ(watchesHeld(inotify), 2) << "wait " << i;
    // Counted while a wait is alive, as the hub opens its instance for the first listener and
    // keeps it after the last. Watches take no descriptor of their own, so the count afterwards
    // must be equal.
    if (!before) before = openDescriptors();
  }
  EXPECT_EQ(openDescriptors(), *before);
  EXPECT_EQ(watchesHeld(inotify), 0);
  // The loop kept no watch of a closed descriptor: a new one still works.
  DeviceWatch last(inotify, dir.file("link"), ReturnSign::PathExists);
  makeFile(dir.file("dev/tty"));
  EXPECT_TRUE(runUntil(loop, [&] { return last.returned(); }));
}

// The run's instance is tried again at the next wait once one can be had.
TEST(DeviceWatch, NoInotifyLeftIsReportedWithItsErrnoAndTriedAgainAtTheNextWait) {
  // The loop is made before the limit drops, as it needs descriptors itself; the hub opens none
  // until a listener comes.
  EventLoop loop;
  InotifyHub inotify(loop);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The lowest free descriptor becomes the limit: the next one cannot be had.
  const int lowestFree = ::dup(0);
  // `dup` gives the lowest free number. If that is 7, then 0 to 6 are in use, and a limit of 7
  // leaves no number to hand out, so the next open fails with EMFILE.
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit tight = saved;
  // Only the soft limit is lowered; the hard one stays, so the old value can be set again without
  // privileges.
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::optional<DeviceWatch> none;
  none.emplace(inotify, "/dev/ttyUSB0", ReturnSign::PathExists);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_FALSE(none->available());
  EXPECT_EQ(none->error(), EMFILE);
  EXPECT_FALSE(none->returned());

  const testing::TempDir dir("watch");
  // The hub replaces an instance that is not valid when the next listener is made, while the
  // earlier listener keeps the errno it copied at its construction.
  DeviceWatch next(inotify, dir.file("tty"), ReturnSign::PathExists);
  ASSERT_TRUE(next.available()) << next.error();
  EXPECT_TRUE(none->error() == EMFILE && !none->available()) << "the earlier wait's answer stays";
  makeFile(dir.file("tty"));
  EXPECT_TRUE(runUntil(loop, [&] { return next.returned(); }));
}

}  // namespace
}  // namespace sorvel
