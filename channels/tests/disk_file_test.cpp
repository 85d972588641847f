// Disk files on real files in a fresh directory: each mode's open, the
// unbuffered write that adds exactly the item's bytes, the commit at close,
// and the file system's failures as the program's codes.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "channels/channel_table.h"
#include "channels/tests/table_fixture.h"
#include "platform/testing/pty.h"

namespace sorvel {
namespace {

using testing::ChannelTableTest;
using testing::codeRaisedBy;
using testing::exists;
using testing::readFile;
using testing::writeFile;

// The counter is an int because a byte-sized one would wrap before it reached 256 and the loop
// would not end.
std::string allByteValues() {
  std::string bytes;
  for (int value = 0; value < 256; ++value) bytes.push_back(static_cast<char>(value));
  return bytes;
}

// Counts the entries of /proc/self/fd. The descriptor of the directory being read is among them,
// so only the difference between two calls means anything.
int openDescriptorCount() {
  int count = 0;
  DIR* fds = ::opendir("/proc/self/fd");
  while (const dirent* item = ::readdir(fds)) {
    // Skips "." and "..", which are not descriptors.
    if (item->d_name[0] != '.') ++count;
  }
  ::closedir(fds);
  return count;
}

// One open and what it must leave behind: the position and length in the channel's disk state, and
// the bytes in the file. For random mode the length counts records, not bytes.
struct ModeCase {
  const char* what;
  const char* mode;
  std::optional<std::string> before;  // the file's content before the open, none: missing
  std::int16_t recordLength;
  std::uint64_t filePosition;
  std::uint64_t fileLength;
  std::string after;  // the file's content right after the open
};

class DiskModes : public ChannelTableTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(DiskModes, OpenFillsTheDiskStateAndKeepsOrEmptiesTheFile) {
  const ModeCase& c = GetParam();
  // A missing file and an empty one are different starting points, so nothing is written when
  // there is no content.
  if (c.before) writeFile("data.bin", *c.before);
  ASSERT_EQ(open(c.mode, 2, "data.bin", c.recordLength), err::None) << c.what;
  const ChannelEntry& entry = table.findChannel(2);
  EXPECT_EQ(entry.disk.filePosition, c.filePosition) << c.what;
  EXPECT_EQ(entry.disk.fileLength, c.fileLength) << c.what;
  EXPECT_TRUE(exists("data.bin"));
  // Read while the channel is still open, so it shows the effect of the open alone and not of the
  // close.
  EXPECT_EQ(readFile("data.bin"), c.after) << c.what;
}

const std::string kThousand(1000, 'k');

// Input reads up to 128 bytes ahead although the caller asks for records of 1: "hi" leaves the
// position at 2, 300 bytes leave it at 128. Random divides and drops the rest: 10 bytes in records
// of 4 make 2, and the last 2 bytes are not counted.
INSTANTIATE_TEST_SUITE_P(
    EveryMode, DiskModes,
    ::testing::Values(ModeCase{"output empties a file", "O", "old content", 1, 0, 0, ""},
                      ModeCase{"output creates a file", "O", std::nullopt, 1, 0, 0, ""},
                      ModeCase{"append stands at the end", "A", kThousand, 128, 1000, 1000, kThousand},
                      ModeCase{"append creates a missing file", "A", std::nullopt, 128, 0, 0, ""},
                      ModeCase{"input reads a short file ahead", "I", "hi", 1, 2, 2, "hi"},
                      ModeCase{"input reads one record ahead", "I", std::string(300, 'i'), 1, 128, 300,
                               std::string(300, 'i')},
                      ModeCase{"binary keeps the file", "B", "abc", 1, 0, 3, "abc"},
                      ModeCase{"binary creates a missing file", "B", std::nullopt, 1, 0, 0, ""},
                      ModeCase{"random counts whole records", "R", "0123456789", 4, 0, 2, "0123456789"},
                      ModeCase{"random creates a missing file", "R", std::nullopt, 16, 0, 0, ""}));

// Capture files of a long run pass 2 GiB and 4 GiB: an append must land at
// the file's true end there too, also with 32-bit longs and size_t (armhf).
// The files are sparse, so the test costs no disk space.
struct LargeFileCase {
  const char* what;
  std::uint64_t sizeBefore;
};

class LargeAppend : public ChannelTableTest, public ::testing::WithParamInterface<LargeFileCase> {};

// Reads a few bytes at an offset without loading the whole file, which would be gigabytes. A short
// or failed read gives a shorter string, so the comparison fails instead of matching the zeros the
// buffer was filled with.
std::string bytesAt(const std::string& path, std::uint64_t offset, std::size_t count) {
  std::string bytes(count, '\0');
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const ssize_t got = ::pread(fd, bytes.data(), count, static_cast<off_t>(offset));
  ::close(fd);
  bytes.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
  return bytes;
}

TEST_P(LargeAppend, LandsAtTheEndOfASparseFile) {
  const LargeFileCase& c = GetParam();
  static_assert(sizeof(off_t) == 8, "file offsets must be 64-bit on every build");
  writeFile("big.dat", "head");
  // Makes the file longer, not shorter: everything after "head" becomes a hole that reads as
  // zeros.
  ASSERT_EQ(::truncate("big.dat", static_cast<off_t>(c.sizeBefore)), 0)
      << c.what << ": " << ::strerror(errno);

  ASSERT_EQ(open("A", 2, "big.dat"), err::None) << c.what;
  EXPECT_EQ(table.findChannel(2).disk.filePosition, c.sizeBefore) << c.what;
  ASSERT_EQ(write(2, "tail"), err::None) << c.what;
  ASSERT_EQ(write(2, std::string("\0\xFF", 2)), err::None) << c.what;
  // "tail" is 4 bytes and the second item 2, so the position moves by 6.
  EXPECT_EQ(table.findChannel(2).disk.filePosition, c.sizeBefore + 6) << c.what;
  table.closeAllChannels();

  struct stat status {};
  ASSERT_EQ(::stat("big.dat", &status), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(status.st_size), c.sizeBefore + 6) << c.what;
  // Starts 2 bytes before the old end: two zeros of the hole, then the 6 written bytes. This
  // proves that no gap and no overlap lies at the seam.
  EXPECT_EQ(bytesAt("big.dat", c.sizeBefore - 2, 8), std::string("\0\0tail\0\xFF", 8)) << c.what;
  EXPECT_EQ(bytesAt("big.dat", 0, 4), "head") << c.what;
}

// The suffix makes the constant 64 bits wide; 4 * kGiB would not fit in 32.
constexpr std::uint64_t kGiB = 1ull << 30;

// Each size breaks a different narrow type. From 4 GiB - 3, the bytes "tai" lie below the boundary
// and "l" is the first one above it. An offset of 4 GiB + 4097 cut to 32 bits would be 4097, far
// inside the hole.
INSTANTIATE_TEST_SUITE_P(
    PastThe32BitLimits, LargeAppend,
    ::testing::Values(LargeFileCase{"past 2 GiB (a signed 32-bit offset)", 2 * kGiB + 10},
                      LargeFileCase{"the write crosses 4 GiB", 4 * kGiB - 3},
                      LargeFileCase{"past 4 GiB (an unsigned 32-bit size)", 4 * kGiB + 4097}));

TEST_F(ChannelTableTest, InputOfAMissingFileFailsWith53AndCreatesNothing) {
  // The name looks like a serial line's, but the result is that of a plain missing file. Input
  // must not create it, or a mistyped name would leave an empty file behind.
  EXPECT_EQ(open("I", 1, "COM3:9600,N,8,1,DS0,CS0,CD0", 1), 53);
  EXPECT_FALSE(exists("COM3:9600,N,8,1,DS0,CS0,CD0"));
  EXPECT_TRUE(table.openOrder().empty());
}

// Four files cover the places where the end mark 0x1A can stand in the 128-byte record: after the
// data, at the start because there is no data, at the start as data, and nowhere because the
// record is full.
TEST_F(ChannelTableTest, InputReadsAheadWithTheEndMarkAfterAShortFile) {
  writeFile("short.txt", "ab");
  writeFile("empty.txt", "");
  writeFile("marked.txt", "\x1A rest");
  writeFile("full.txt", std::string(128, 'f'));
  ASSERT_EQ(open("I", 1, "short.txt"), err::None);
  ASSERT_EQ(open("I", 2, "empty.txt"), err::None);
  ASSERT_EQ(open("I", 3, "marked.txt"), err::None);
  ASSERT_EQ(open("I", 4, "full.txt"), err::None);
  const std::vector<char>& record = table.findChannel(1).record;
  // The mark follows the two data bytes and a zero follows the mark. The length 4 keeps that zero
  // in the expected string.
  EXPECT_EQ(std::string(record.begin(), record.begin() + 4), std::string("ab\x1A\0", 4));
  EXPECT_FALSE(table.atEnd(1));
  EXPECT_TRUE(table.atEnd(2));
  // A mark in the file itself counts as the end too, even with more bytes behind it.
  EXPECT_TRUE(table.atEnd(3));
  EXPECT_FALSE(table.atEnd(4));
  // With exactly 128 bytes there is no room for a mark, and none may overwrite the last data byte.
  EXPECT_EQ(table.findChannel(4).record, std::vector<char>(128, 'f'));
}

// Linux names are case-sensitive, so a name changed to capitals would miss the directory "sub" or
// create a second file next to the wanted one.
TEST_F(ChannelTableTest, TheNameReachesTheFileSystemExactlyAsTyped) {
  std::filesystem::create_directory("sub");
  ASSERT_EQ(open("A", 2, "sub/Run.Bin"), err::None);
  ASSERT_EQ(write(2, "x"), err::None);
  table.closeAllChannels();
  EXPECT_EQ(readFile("sub/Run.Bin"), "x");
  EXPECT_FALSE(exists("SUB/RUN.BIN"));
  EXPECT_FALSE(exists("sub/RUN.BIN"));
  ASSERT_EQ(open("A", 2, "sorvel.dat"), err::None);
  EXPECT_TRUE(exists("sorvel.dat"));
  EXPECT_FALSE(exists("SORVEL.DAT"));
}

// 255 bytes is also the longest single name common Linux file systems take. Without the cut, the
// 300 bytes would fail with ENAMETOOLONG.
TEST_F(ChannelTableTest, ALongNameIsCutTo255Bytes) {
  ASSERT_EQ(open("A", 2, std::string(300, 'n')), err::None);
  EXPECT_TRUE(exists(std::string(255, 'n')));
}

TEST_F(ChannelTableTest, ANameWithAZeroByteIsRefusedNotShortened) {
  // The system calls take names that end at the first zero byte. Passed on unchecked, this one
  // would create "cap", a file nobody asked for.
  EXPECT_EQ(open("A", 2, std::string("cap\0ture", 8)), 64);
  EXPECT_FALSE(exists("cap"));
}

TEST_F(ChannelTableTest, NewFilesGetReadAndWriteForAllLessTheUmask) {
  // The umask belongs to the whole process. The results are therefore kept and checked only after
  // it is put back, because a failing ASSERT leaves the test at once and would leak the changed
  // mask into later tests.
  const mode_t previous = ::umask(0);
  const ErrorCode opened = open("A", 2, "open.dat");
  ::umask(027);
  const ErrorCode masked = open("O", 3, "masked.dat");
  ::umask(previous);
  ASSERT_EQ(opened, err::None);
  ASSERT_EQ(masked, err::None);
  struct stat status {};
  ASSERT_EQ(::stat("open.dat", &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0666u);
  ASSERT_EQ(::stat("masked.dat", &status), 0);
  // 0666 with the bits of 027 taken away leaves 0640.
  EXPECT_EQ(status.st_mode & 0777, 0640u);
}

TEST_F(ChannelTableTest, AppendingToA1000ByteFileAddsByte1001AndKeepsTheRest) {
  std::string before(1000, '\0');
  // The step of 7 is odd, so the low byte runs through all 256 values before it repeats, and a
  // shifted or changed byte shows.
  for (std::size_t i = 0; i < before.size(); ++i) before[i] = static_cast<char>(i * 7);
  writeFile("sorvel.dat", before);
  ASSERT_EQ(open("A", 2, "sorvel.dat", 128), err::None);
  ASSERT_EQ(write(2, "Z"), err::None);
  EXPECT_EQ(table.findChannel(2).disk.filePosition, 1001u);
  // Position and length both go from 1000 to 1001: the record length of 128 does not round an
  // append up.
  EXPECT_EQ(table.findChannel(2).disk.fileLength, 1001u);
  EXPECT_EQ(table.closeChannel(2), err::None);
  EXPECT_EQ(readFile("sorvel.dat"), before + "Z");
}

TEST_F(ChannelTableTest, EveryByteValueIsWrittenUnchangedOneItemAtATime) {
  ASSERT_EQ(open("A", 2, "sorvel.dat", 128), err::None);
  const std::string all = allByteValues();
  for (char byte : all) ASSERT_EQ(write(2, std::string_view(&byte, 1)), err::None);
  // Line ends and the end mark pass as they are, also inside a longer item.
  ASSERT_EQ(write(2, "\r\n\x1A"), err::None);
  ASSERT_EQ(write(2, ""), err::None);  // nothing written, nothing cut
  // 256 single bytes + 3 in the longer item + 0 for the empty one = 259.
  EXPECT_EQ(table.findChannel(2).disk.fileLength, 259u);
  EXPECT_EQ(table.closeChannel(2), err::None);
  EXPECT_EQ(readFile("sorvel.dat"), all + "\r\n\x1A");
}

TEST_F(ChannelTableTest, EachItemIsInTheFileAsSoonAsItIsWritten) {
  ASSERT_EQ(open("O", 2, "out.dat"), err::None);
  ASSERT_EQ(write(2, "first"), err::None);
  // Read through a separate open while the channel is still open. Bytes held back in a buffer of
  // the program would be missing here.
  EXPECT_EQ(readFile("out.dat"), "first");
  ASSERT_EQ(write(2, "+second"), err::None);
  EXPECT_EQ(readFile("out.dat"), "first+second");
  // 5 bytes of "first" and 7 of "+second".
  EXPECT_EQ(table.findChannel(2).disk.filePosition, 12u);
}

// A string written to a random channel lands in the channel's record, one item after the other.
// Two items of 2 fill the record of 4, so the fifth byte has no place and fails with 50.
TEST_F(ChannelTableTest, RandomWritesGoIntoTheRecordAndNeverReachTheFile) {
  ASSERT_EQ(open("R", 2, "rec.dat", 4), err::None);
  ASSERT_EQ(write(2, "ab"), err::None);
  ASSERT_EQ(write(2, "cd"), err::None);
  EXPECT_EQ(write(2, "e"), 50);
  // The refused byte must leave the four earlier ones as they were.
  EXPECT_EQ(table.findChannel(2).record, (std::vector<char>{'a', 'b', 'c', 'd'}));
  EXPECT_EQ(table.closeChannel(2), err::None);
  // The open created the file, but the close does not store the record either, so it stays empty.
  EXPECT_EQ(readFile("rec.dat"), "");
}

// Both modes refuse with 54 before anything reaches the file. For the binary file this means it
// stays as empty as the open created it.
TEST_F(ChannelTableTest, InputAndBinaryChannelsCannotBeWritten) {
  writeFile("in.txt", "in");
  ASSERT_EQ(open("I", 1, "in.txt"), err::None);
  ASSERT_EQ(open("B", 2, "bin.dat"), err::None);
  EXPECT_EQ(write(1, "x"), 54);
  EXPECT_EQ(write(2, "x"), 54);
  table.closeAllChannels();
  EXPECT_EQ(readFile("in.txt"), "in");
  EXPECT_EQ(readFile("bin.dat"), "");
}

// /dev/full refuses every write with ENOSPC, which on a disk channel is 61, whereas a printer on
// the same device gives 27.
TEST_F(ChannelTableTest, AFullDeviceFailsWith61AndCountsNothing) {
  ASSERT_EQ(open("A", 2, "/dev/full"), err::None);
  EXPECT_EQ(write(2, "x"), 61);
  EXPECT_EQ(write(2, std::string(4096, 'y')), 61);
  // Position and length may move only by bytes the device took, so two refused writes leave both
  // at 0.
  EXPECT_EQ(table.findChannel(2).disk.filePosition, 0u);
  EXPECT_EQ(table.findChannel(2).disk.fileLength, 0u);
  EXPECT_EQ(table.closeChannel(2), err::None);  // a device cannot be synced: no failure
}

// An open that must fail, with its code. The names refer to the directory "dir" and the file
// "file" that the test creates for every case.
struct PathCase {
  const char* what;
  const char* mode;
  const char* name;
  ErrorCode expected;
};

class BadPaths : public ChannelTableTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(BadPaths, FailWithTheirCodeAndLeaveNoChannelNorDescriptor) {
  const PathCase& c = GetParam();
  std::filesystem::create_directory("dir");
  writeFile("file", "plain");
  // Taken after the setup and just before the open, so that a descriptor lost on a failure path is
  // the only thing that can change the count.
  const int descriptorsBefore = openDescriptorCount();
  EXPECT_EQ(open(c.mode, 2, c.name, 8), c.expected) << c.what;
  EXPECT_TRUE(table.openOrder().empty());
  EXPECT_EQ(openDescriptorCount(), descriptorsBefore) << c.what;
  // A failed open, output mode included, must not have emptied the file that stood in its path.
  EXPECT_EQ(readFile("file"), "plain");
}

// For input, ENOENT alone does not tell a missing directory (76) from a missing file (53), so the
// path has to be looked at as well. Linux also lets a directory be opened for reading, so refusing
// it with 75 takes more than the result of a read-only open.
INSTANTIATE_TEST_SUITE_P(
    FileSystemFailures, BadPaths,
    ::testing::Values(PathCase{"append under a missing directory", "A", "missing/cap.dat", 76},
                      PathCase{"output under a missing directory", "O", "missing/deeper/cap.dat", 76},
                      PathCase{"input under a missing directory", "I", "missing/cap.dat", 76},
                      PathCase{"append under a file used as a directory", "A", "file/cap.dat", 76},
                      PathCase{"input under a file used as a directory", "I", "file/cap.dat", 76},
                      PathCase{"append to a directory", "A", "dir", 75},
                      PathCase{"output to a directory", "O", "dir", 75},
                      PathCase{"random on a directory", "R", "dir", 75},
                      PathCase{"input from a directory", "I", "dir", 75},
                      PathCase{"input from a directory named with a slash", "I", "dir/", 75},
                      PathCase{"input of a missing file in an existing directory", "I", "dir/none", 53}));

// The mode 0711 lets the child still pass through the test directory once it runs as another user.
// The file and directory modes are set before that, while the owner can still do it.
TEST_F(ChannelTableTest, AFileOrDirectoryWithoutWritePermissionFailsWith75) {
  // Root may write anything: the child gives up root first.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  writeFile("readonly.dat", "kept");
  ASSERT_EQ(::chmod("readonly.dat", 0444), 0);
  std::filesystem::create_directory("closed");
  // 0555 allows entering and listing but not creating, so the failure concerns the directory and
  // not the file.
  ASSERT_EQ(::chmod("closed", 0555), 0);
  const std::string failure = testing::runInChild([&]() -> std::string {
    // The group goes first: once the user is no longer root, the process may not change its group
    // any more. This happens in a child because there is no way back.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      return "SKIP: cannot give up root";
    }
    // Binary is in the list because it opens for writing too, even though strings cannot be
    // written to it.
    for (const char* mode : {"A", "O", "B"}) {
      if (const ErrorCode code = open(mode, 2, "readonly.dat"); code != 75) {
        return std::string("mode ") + mode + " on a read-only file gave " + std::to_string(code);
      }
    }
    if (const ErrorCode code = open("A", 2, "closed/new.dat"); code != 75) {
      return "creating in a directory without write permission gave " + std::to_string(code);
    }
    // The control case: the same file opens for input, so the 75 above came from the missing write
    // permission and not from an unreachable path.
    if (open("I", 3, "readonly.dat") != err::None) return "reading a read-only file failed";
    return "";
  });
  // The child can report only through its string, so the parent turns the prefix into a real skip.
  if (failure.rfind("SKIP:", 0) == 0) GTEST_SKIP() << failure;
  EXPECT_EQ(failure, "");
  // Output mode empties files, but it must not have done so where it was refused.
  EXPECT_EQ(readFile("readonly.dat"), "kept");
}

TEST_F(ChannelTableTest, AFifoAsTheNameDoesNotHangTheOpen) {
  ASSERT_EQ(::mkfifo("pipe", 0600), 0);
  const std::string failure = testing::runInChild(
      [&]() -> std::string {
        // No reader: the open cannot wait for one.
        const ErrorCode noReader = open("A", 2, "pipe");
        // 71 is what ENXIO maps to, the errno of a non-blocking open for writing when nobody
        // reads.
        if (noReader != 71) return "append to a FIFO without a reader gave " + std::to_string(noReader);
        // No writer: the read-ahead cannot wait for one either.
        if (const ErrorCode input = open("I", 3, "pipe"); input != err::None) {
          return "input from a FIFO without a writer gave " + std::to_string(input);
        }
        // Without a writer the read-ahead gets no bytes at once, which looks like an empty file,
        // so the end is reached immediately.
        if (!table.atEnd(3)) return "a FIFO with nothing in it is not at its end";
        return "";
      },
      20);
  EXPECT_EQ(failure, "");
}

TEST_F(ChannelTableTest, AFifoWithAReaderTakesTheCapture) {
  ASSERT_EQ(::mkfifo("pipe", 0600), 0);
  // The reader has to exist before the append, which would otherwise fail with 71.
  UniqueFd reader(::open("pipe", O_RDONLY | O_NONBLOCK));
  ASSERT_TRUE(reader);
  ASSERT_EQ(open("A", 2, "pipe"), err::None);
  ASSERT_EQ(write(2, "\x01\xFF"), err::None);
  char got[4] = {};
  // Exactly 2 bytes: nothing was added, and neither the low nor the high value was changed on the
  // way.
  ASSERT_EQ(::read(reader.get(), got, sizeof got), 2);
  EXPECT_EQ(std::string(got, 2), "\x01\xFF");
  EXPECT_EQ(table.closeChannel(2), err::None);  // a FIFO cannot be synced: no failure
}

TEST_F(ChannelTableTest, ASlowReaderOfAFifoMakesTheWriteWaitInsteadOfFailing) {
  ASSERT_EQ(::mkfifo("pipe", 0600), 0);
  UniqueFd reader(::open("pipe", O_RDONLY | O_NONBLOCK));
  ASSERT_TRUE(reader);
  // One page of room makes sure that the 65536-byte item below cannot fit in one go.
  ASSERT_GT(::fcntl(reader.get(), F_SETPIPE_SZ, 4096), 0);
  ASSERT_EQ(open("A", 2, "pipe"), err::None);

  // Many times what the pipe holds: the write must wait for the reader.
  const std::string item(std::size_t{16} * 4096, 'w');
  // Shared by two threads, hence atomic. The received count can stay a plain number, because the
  // test reads it only after the join.
  std::atomic<bool> writeReturned{false};
  std::size_t received = 0;
  std::thread drain([&] {
    char buffer[1024];
    // Reads until everything came, or the write has returned and the pipe is empty.
    while (received < item.size()) {
      pollfd ready{reader.get(), POLLIN, 0};
      // The wait ends after 100 ms so that the loop can notice a write that returned early.
      // Without the time limit a failed write would leave the thread waiting for bytes that never
      // come, and the join would hang.
      if (::poll(&ready, 1, 100) <= 0) {
        if (writeReturned) break;
        continue;
      }
      const ssize_t got = ::read(reader.get(), buffer, sizeof buffer);
      // The descriptor is non-blocking, so a read may find nothing; that is ignored and the loop
      // polls again.
      if (got > 0) received += static_cast<std::size_t>(got);
    }
  });
  // The write runs here while the thread drains. The flag is set only after it has returned, so
  // the thread cannot give up while bytes are still being sent.
  const ErrorCode code = write(2, item);
  writeReturned = true;
  drain.join();
  EXPECT_EQ(code, err::None);
  EXPECT_EQ(received, item.size());
  EXPECT_EQ(table.findChannel(2).disk.fileLength, item.size());
}

// A reader that stopped reading: the write is handed to the room wait (the
// program's event loop) instead of blocking in write(2) where no key, signal
// or received byte could be taken.
TEST_F(ChannelTableTest, AStalledFifoIsWaitedForThroughTheRoomWait) {
  ASSERT_EQ(::mkfifo("pipe", 0600), 0);
  UniqueFd reader(::open("pipe", O_RDONLY | O_NONBLOCK));
  ASSERT_TRUE(reader);
  const std::string failure = testing::runInChild(
      [&]() -> std::string {
        if (open("A", 2, "pipe") != err::None) return "the FIFO did not open";
        int waits = 0;
        // Stands in for the program's event loop: it empties the pipe until a read finds nothing
        // more, then returns true so that the write tries again.
        table.setRoomWait([&](int) {
          ++waits;
          char buffer[65536];
          while (::read(reader.get(), buffer, sizeof buffer) > 0) {
          }
          return true;
        });
        std::size_t written = 0;
        // Writes single bytes until the pipe is full and the first wait happens. The limit ends
        // the loop if the wait is never called.
        while (waits == 0 && written < 10'000'000) {
          if (write(2, "s") != err::None) return "a write failed";
          ++written;
        }
        if (waits == 0) return "the full pipe was never waited for";
        // The last byte counted in the loop is the one that had to wait. The length must include
        // it once, neither lost nor doubled.
        if (table.findChannel(2).disk.fileLength != written) return "a waited-for byte was not counted";
        return "";
      },
      20);
  EXPECT_EQ(failure, "");
}

// The reader of a capture FIFO left: the target is not ready, as a FIFO
// without a reader is at the open, with the errno carried for the journal.
TEST_F(ChannelTableTest, AFifoWhoseReaderLeftIsNotReady) {
  ASSERT_EQ(::mkfifo("pipe", 0600), 0);
  UniqueFd reader(::open("pipe", O_RDONLY | O_NONBLOCK));
  ASSERT_TRUE(reader);
  ASSERT_EQ(open("A", 2, "pipe"), err::None);
  // Closes the only reading end, so the next write gets EPIPE.
  reader.reset();
  // As the program does: the write fails with EPIPE instead of killing it.
  struct IgnoredPipeSignal {
    // Keeps the former handling, and the destructor puts it back on every way out of the test,
    // also after a failed assertion.
    void (*before)(int) = ::signal(SIGPIPE, SIG_IGN);
    ~IgnoredPipeSignal() { ::signal(SIGPIPE, before); }
  } ignored;
  try {
    // Called directly and not through the fixture's write, which hands back only a code: the errno
    // and the channel number are in the exception.
    table.writeString(2, "x");
    FAIL() << "the write did not fail";
  } catch (const RaisedError& raised) {
    EXPECT_EQ(raised.code, err::DiskNotReady);
    EXPECT_EQ(raised.osErrno, EPIPE);
    EXPECT_EQ(raised.channel, 2);
  }
}

// The room wait gives the write up (the program's end was asked for inside
// it): the write returns false with nothing counted, the channel is still
// there for the end to flush and close, and a later write goes on.
TEST_F(ChannelTableTest, AWriteGivenUpByTheRoomWaitReturnsWithItsChannelIntact) {
  ASSERT_EQ(::mkfifo("pipe", 0600), 0);
  UniqueFd reader(::open("pipe", O_RDONLY | O_NONBLOCK));
  ASSERT_TRUE(reader);
  // The pipe holds exactly the 4096 bytes of the page written first, so the single byte after it
  // is the first that finds no room.
  ASSERT_GT(::fcntl(reader.get(), F_SETPIPE_SZ, 4096), 0);
  ASSERT_EQ(open("A", 2, "pipe"), err::None);
  bool giveUp = true;
  int waits = 0;
  // The return value decides what happens to the waiting write: true tries again, false gives it
  // up.
  table.setRoomWait([&](int) {
    ++waits;
    return !giveUp;
  });
  const std::string page(4096, 'p');
  ASSERT_TRUE(table.writeString(2, page));
  EXPECT_FALSE(table.writeString(2, "x")) << "the full pipe's write was not given up";
  // One call only: after a false the write must return and not ask again.
  EXPECT_EQ(waits, 1);
  ASSERT_NE(table.lookup(2), nullptr);
  // Only the 4096 bytes of the page count, not the "x".
  EXPECT_EQ(table.lookup(2)->disk.fileLength, page.size()) << "a byte given up was counted";

  char buffer[8192];
  // Asks for 8192 bytes and gets 4096, which proves that the "x" never entered the pipe. It also
  // makes room for the next write.
  ASSERT_EQ(::read(reader.get(), buffer, sizeof buffer), static_cast<ssize_t>(page.size()));
  giveUp = false;
  EXPECT_TRUE(table.writeString(2, "y"));
  ASSERT_EQ(::read(reader.get(), buffer, sizeof buffer), 1);
  // The first byte after the page is the "y". A given-up byte that was still kept somewhere would
  // come out before it.
  EXPECT_EQ(buffer[0], 'y');
}

// A pipe with room for part of a long item takes that part; the rest waits
// for room, and when the wait gives the write up the part taken is what is
// told and counted, so the end writes only what the pipe did not take.
TEST_F(ChannelTableTest, ALongItemAPipeTakesInPartTellsThePartWhenTheWaitGivesUp) {
  ASSERT_EQ(::mkfifo("pipe", 0600), 0);
  UniqueFd reader(::open("pipe", O_RDONLY | O_NONBLOCK));
  ASSERT_TRUE(reader);
  ASSERT_GT(::fcntl(reader.get(), F_SETPIPE_SZ, 4096), 0);
  ASSERT_EQ(open("A", 2, "pipe"), err::None);
  table.setRoomWait([](int) { return false; });
  std::string item(6000, 'a');
  std::fill(item.begin() + 4096, item.end(), 'b');
  std::size_t taken = 0;
  EXPECT_FALSE(table.writeString(2, item, &taken));
  EXPECT_EQ(taken, 4096u);
  EXPECT_EQ(table.lookup(2)->disk.fileLength, 4096u);

  // The rest, as the end writes it: what the pipe takes now, without waiting.
  char buffer[8192];
  ASSERT_EQ(::read(reader.get(), buffer, sizeof buffer), 4096);
  const ChannelTable::HeldBytes moved = table.moveHeldBytes(1, 2, std::string_view(item).substr(taken));
  EXPECT_EQ(moved.written, 6000u - 4096u);
  EXPECT_EQ(moved.dropped, 0u);
  ASSERT_EQ(::read(reader.get(), buffer, sizeof buffer), 6000 - 4096);
  EXPECT_EQ(std::string(buffer, 6000 - 4096), item.substr(4096));
}

TEST_F(ChannelTableTest, TheEndWritesTheHeldBytesWithoutWaitingAndCountsWhatIsDropped) {
  // A plain file takes them all, after the byte whose write was waiting.
  ASSERT_EQ(open("I", 1, "COM1:"), err::None);
  ASSERT_EQ(open("A", 2, "plain.dat"), err::None);
  com1.receive("abc");
  auto moved = table.moveHeldBytes(1, 2, "z");
  EXPECT_EQ(moved.written, 4u);
  EXPECT_EQ(moved.dropped, 0u);
  table.closeAllChannels();
  EXPECT_EQ(readFile("plain.dat"), "zabc");

  // A FIFO whose reader stopped takes none of them, and nothing waits.
  ASSERT_EQ(::mkfifo("pipe", 0600), 0);
  UniqueFd reader(::open("pipe", O_RDONLY | O_NONBLOCK));
  ASSERT_TRUE(reader);
  ASSERT_EQ(open("I", 1, "COM1:"), err::None);
  ASSERT_EQ(open("A", 2, "pipe"), err::None);
  UniqueFd filler(::open("pipe", O_WRONLY | O_NONBLOCK));
  ASSERT_TRUE(filler);
  const std::string block(4096, 'f');
  while (::write(filler.get(), block.data(), block.size()) > 0) {
  }
  com1.receive("abc");
  moved = table.moveHeldBytes(1, 2);
  EXPECT_EQ(moved.written, 0u);
  EXPECT_EQ(moved.dropped, 3u);
  table.closeAllChannels();

  // No capture file open: every held byte is dropped.
  ASSERT_EQ(open("I", 1, "COM1:"), err::None);
  com1.receive("de");
  moved = table.moveHeldBytes(1, 2);
  EXPECT_EQ(moved.written, 0u);
  EXPECT_EQ(moved.dropped, 2u);
}

TEST_F(ChannelTableTest, ATerminalAsTheNameNeitherHangsNorBecomesTheControllingTerminal) {
  testing::Pty terminal;
  // Without this descriptor the child's exit would be the last close of the terminal, and the
  // master could report a hang-up instead of the byte.
  const UniqueFd heldOpen = terminal.openSlave();  // the child's close is no hang-up
  const std::string& name = terminal.slavePath();
  const std::string failure = testing::runInChild(
      [&]() -> std::string {
        ::setsid();  // no controlling terminal: an open without O_NOCTTY would take this one
        // Nobody types on this terminal, so the read-ahead must return without waiting for a line.
        if (const ErrorCode input = open("I", 1, name); input != err::None) {
          return "input from a quiet terminal gave " + std::to_string(input);
        }
        if (const ErrorCode append = open("A", 2, name); append != err::None) {
          return "append to a terminal gave " + std::to_string(append);
        }
        if (const ErrorCode wrote = write(2, "T"); wrote != err::None)
          return "write gave " + std::to_string(wrote);
        // /dev/tty opens only for a process that has a controlling terminal. The child gave its
        // own up through setsid, so success would mean that one of the opens above had taken this
        // one.
        const int controlling = ::open("/dev/tty", O_RDONLY | O_NOCTTY);
        if (controlling >= 0) return "the terminal became the controlling terminal";
        return "";
      },
      20);
  ASSERT_EQ(failure, "");
  // The parent reads the other side after the child has ended, and waits at most 10 seconds for
  // the byte to arrive.
  pollfd ready{terminal.master(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 10000), 1);
  char got[8] = {};
  EXPECT_EQ(::read(terminal.master(), got, sizeof got), 1);
  EXPECT_EQ(got[0], 'T');
}

TEST_F(ChannelTableTest, TooManyOpenFilesFailsWith67) {
  // Only the table is used in the child: the sanitizers' type checks on the
  // fixture need descriptors of their own.
  ChannelTable& channels = table;
  // Makes the same call for both tries, so that the free descriptor is the only difference between
  // them.
  const auto openCapture = [&channels] {
    return codeRaisedBy([&channels] { channels.openChannel("A", 2, "capture.dat", 128); });
  };
  const std::string failure = testing::runInChild([&]() -> std::string {
    // Lowers the hard limit too, which an ordinary process cannot raise again. That is why it
    // happens in a child.
    const rlimit limit{32, 32};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return "SKIP: cannot lower the open-file limit";
    std::vector<UniqueFd> hogs;
    // Takes every descriptor still free, so the open that follows gets EMFILE. Keeping them in the
    // vector lets exactly one be given back later.
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY);
      if (fd < 0) break;
      hogs.emplace_back(fd);
    }
    const ErrorCode code = openCapture();
    if (code != 67) return "the open gave " + std::to_string(code);
    if (!channels.openOrder().empty()) return "a channel was added";
    // Gives back one descriptor, which must be enough: the failed open may not have kept any
    // itself, nor left number 2 in use.
    hogs.pop_back();
    if (openCapture() != err::None) return "a freed descriptor did not make the open work";
    return "";
  });
  if (failure.rfind("SKIP:", 0) == 0) GTEST_SKIP() << failure;
  EXPECT_EQ(failure, "");
}

TEST_F(ChannelTableTest, ClosingCommitsTheDataAndFreesTheNumber) {
  ASSERT_EQ(open("A", 2, "cap.dat"), err::None);
  ASSERT_EQ(write(2, "data"), err::None);
  // Taken with the channel open. The descriptor each count uses for itself is in both, so the
  // difference is only what the close gave back.
  const int descriptorsOpen = openDescriptorCount();
  EXPECT_EQ(table.closeChannel(2), err::None);
  EXPECT_EQ(openDescriptorCount(), descriptorsOpen - 1);
  EXPECT_EQ(table.lookup(2), nullptr);
  ASSERT_EQ(open("A", 2, "cap.dat"), err::None);
  // The number is free again, and the new append finds the 4 bytes of "data" that the first
  // channel left.
  EXPECT_EQ(table.findChannel(2).disk.filePosition, 4u);
}

TEST_F(ChannelTableTest, AFailingCloseIsReportedAndTheChannelRemovedAllTheSame) {
  ASSERT_EQ(open("A", 2, "cap.dat"), err::None);
  ASSERT_EQ(open("A", 3, "other.dat"), err::None);
  ASSERT_EQ(open("A", 4, "third.dat"), err::None);
  // The handle is taken away underneath: the commit and the close both fail.
  for (const ChannelNumber number : {ChannelNumber{2}, ChannelNumber{3}})
    ::close(table.findChannel(number).disk.osHandle.get());
  // The descriptor number is no longer valid, so the system calls answer EBADF, reported as 51.
  // Open nothing between taking the handle away and this close: the kernel gives out the lowest
  // free number, and the close would then hit the new file.
  EXPECT_EQ(table.closeChannel(2), 51);
  EXPECT_EQ(table.lookup(2), nullptr);
  table.closeAllChannels();  // channel 3 fails to close; 4 is closed all the same
  EXPECT_TRUE(table.openOrder().empty());
  // A failed close must not leave the number occupied, so channel 2 can be opened again.
  ASSERT_EQ(open("A", 2, "cap.dat"), err::None);
}

}  // namespace
}  // namespace sorvel
