// The file calls that move a marked line out of an archive, on real files in
// a fresh temp dir: nothing read from a FIFO's reader, nothing left half
// written, the permissions kept.

#include "channels/file_system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/fd.h"
#include "platform/testing/temp_dir.h"

namespace sorvel {
namespace {

namespace fs = std::filesystem;

std::string contentsOf(const fs::path& path) {
  // Binary mode and raw buffer iterators keep every byte, NULs and newlines included; a file that
  // can't be opened reads as empty.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(FileSystem, AWriteOnlyCaptureFileIsReadBackThroughItsDescriptorEvenRenamed) {
  testing::TempDir dir{"sorvel-fs"};
  const std::string path = dir.path() / "cap.bin";
  // Write-only, so a plain read on this descriptor would fail with EBADF; readAt has to reach the
  // bytes another way.
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600));
  ASSERT_TRUE(fd.valid());
  ASSERT_EQ(::write(fd.get(), "0123456789", 10), 10);
  // After the rename the old path leads nowhere, so only the descriptor still identifies the file.
  fs::rename(path, dir.path() / "cap.bin.old");
  std::string out;
  EXPECT_EQ(readAt(fd.get(), 3, 4, out), 0);
  EXPECT_EQ(out, "3456");
  // Offset 8 of 10 bytes leaves two: a short read is success, and out is replaced, not appended
  // to.
  EXPECT_EQ(readAt(fd.get(), 8, 100, out), 0);
  EXPECT_EQ(out, "89") << "fewer at the end";
}

TEST(FileSystem, AFifoIsNeverReadFromItsReader) {
  testing::TempDir dir{"sorvel-fs"};
  const std::string path = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // The reader must be opened first: a non-blocking write-only open of a FIFO without one fails
  // with ENXIO.
  const UniqueFd reader(::open(path.c_str(), O_RDONLY | O_NONBLOCK));
  const UniqueFd writer(::open(path.c_str(), O_WRONLY | O_NONBLOCK));
  ASSERT_EQ(::write(writer.get(), "abc", 3), 3);
  std::string out;
  EXPECT_EQ(readAt(writer.get(), 0, 3, out), ESPIPE);
  char got[4] = {};
  // Had readAt consumed anything, fewer than the 3 bytes written would be left here.
  EXPECT_EQ(::read(reader.get(), got, sizeof got), 3) << "the reader still gets every byte";
}

TEST(FileSystem, AReplacedFileHasTheNewContentAndItsOldPermissionsAndNoTemporaryStays) {
  testing::TempDir dir{"sorvel-fs"};
  const fs::path path = dir.path() / "cap.bin";
  std::ofstream(path, std::ios::binary) << "old";
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  // The explicit length 9 (3 + NUL + 5) carries the bytes past the NUL, where a C string would
  // end.
  EXPECT_EQ(replaceFile(path, std::string("new\0bytes", 9)), 0);
  EXPECT_EQ(contentsOf(path), std::string("new\0bytes", 9));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // One entry is the file itself; a leftover temporary would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  EXPECT_EQ(replaceFile(dir.path() / "no-such-dir" / "x", "y"), ENOENT);
}

TEST(FileSystem, ATruncatedPathKeepsItsHead) {
  testing::TempDir dir{"sorvel-fs"};
  const fs::path path = dir.path() / "archive";
  std::ofstream(path, std::ios::binary) << "headline\nU-Boot";
  // "headline" and its newline are 9 bytes, so the cut drops exactly "U-Boot".
  EXPECT_EQ(truncatePath(path, 9), 0);
  EXPECT_EQ(contentsOf(path), "headline\n");
  EXPECT_EQ(truncatePath(dir.path() / "missing", 0), ENOENT);
  std::string out;
  // From offset 4 of the remaining 9 bytes, 5 are left.
  EXPECT_EQ(readPathAt(path, 4, 100, out), 0);
  EXPECT_EQ(out, "line\n");
}

}  // namespace
}  // namespace sorvel
