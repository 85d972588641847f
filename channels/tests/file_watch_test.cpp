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
  // Opened before the change and held to the end, so it keeps referring to the same inode whatever
  // happens to the name.
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND));
  ASSERT_TRUE(fd.valid());
  EventLoop loop;
  bool reported = false;
  FileWatch watch(loop, file, [&] { reported = true; });
  EXPECT_EQ(changeOf(fd.get(), file), FileChange::None);

  GetParam().act(file, dir.path().string());
  // A case that expects a report runs the loop until the first one, for two seconds at most. The
  // others go straight to the single poll below.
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

}  // namespace
}  // namespace sorvel
