// A file system that fills up and one that is read-only, each a small tmpfs
// mounted in a private mount namespace of a child process, so nothing is left
// mounted whatever happens.  Needs root (CI runs as root).

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "channels/channel_table.h"
#include "channels/tests/table_fixture.h"
#include "channels/timing_file.h"

namespace sorvel {
namespace {

using testing::readFile;
using testing::writeFile;

class MountedFileSystem : public testing::ChannelTableTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  }

  // In a child: mounts made from now on are its own, and "mnt" is there to
  // mount on.  A "SKIP: ..." reason when the system does not allow it.
  static std::string enterPrivateMountNamespace() {
    if (::unshare(CLONE_NEWNS) != 0)
      return std::string("SKIP: no private mount namespace: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("SKIP: cannot make the mounts private: ") + std::strerror(errno);
    }
    std::filesystem::create_directory("mnt");
    return "";
  }

  // Runs `body` in a child with a tmpfs of `options` mounted on "mnt".
  static void runOnTmpfs(const std::string& options, const std::function<std::string()>& body) {
    const std::string failure = testing::runInChild([&]() -> std::string {
      if (std::string skip = enterPrivateMountNamespace(); !skip.empty()) return skip;
      if (::mount("tmpfs", "mnt", "tmpfs", 0, options.c_str()) != 0) {
        return std::string("SKIP: cannot mount a tmpfs: ") + std::strerror(errno);
      }
      return body();
    });
    if (failure.rfind("SKIP:", 0) == 0) GTEST_SKIP() << failure;
    EXPECT_EQ(failure, "");
  }

  static char patternByte(std::size_t i) { return static_cast<char>(i % 251); }
};

TEST_F(MountedFileSystem, AFullDiskFailsWith61AndKeepsTheBytesBefore) {
  runOnTmpfs("size=16k", [&]() -> std::string {
    writeFile("mnt/filler", std::string(4096, 'f'));
    if (open("A", 2, "mnt/sorvel.dat") != err::None) return "the capture file did not open";
    std::size_t written = 0;
    ErrorCode code = err::None;
    while (written < 1000000 && (code = write(2, std::string(1, patternByte(written)))) == err::None)
      ++written;
    if (code != 61) return "the write that found the disk full gave " + std::to_string(code);
    if (written == 0) return "nothing could be written";
    std::string expected;
    for (std::size_t i = 0; i < written; ++i) expected.push_back(patternByte(i));
    if (table.findChannel(2).disk.fileLength != written) return "the failing write was counted";
    if (write(2, "x") != 61) return "a second write on the full disk did not fail with 61";
    table.closeAllChannels();
    if (readFile("mnt/sorvel.dat") != expected)
      return "the file does not hold exactly the bytes before the failure";

    // Room made: the next pass appends after what was captured.
    std::filesystem::remove("mnt/filler");
    if (open("A", 2, "mnt/sorvel.dat") != err::None) return "the capture file did not open again";
    if (table.findChannel(2).disk.filePosition != written) return "the next pass does not start at the end";
    if (write(2, "N") != err::None) return "the write after making room failed";
    table.closeAllChannels();
    if (readFile("mnt/sorvel.dat") != expected + "N") return "the next pass did not append";
    return "";
  });
}

TEST_F(MountedFileSystem, ALongItemTakenInPartIsADiskFullThatCountsNothing) {
  runOnTmpfs("size=8k", [&]() -> std::string {
    if (open("O", 2, "mnt/out.dat") != err::None) return "the file did not open";
    if (write(2, std::string(5000, 'a')) != err::None) return "the first item did not fit";
    if (const ErrorCode code = write(2, std::string(5000, 'b')); code != 61) {
      return "the item that did not fit gave " + std::to_string(code);
    }
    const ChannelEntry& entry = table.findChannel(2);
    if (entry.disk.filePosition != 5000 || entry.disk.fileLength != 5000)
      return "the short write was counted";
    table.closeAllChannels();
    const std::string content = readFile("mnt/out.dat");
    if (content.compare(0, 5000, std::string(5000, 'a')) != 0) return "the earlier item is not intact";
    return "";
  });
}

TEST_F(MountedFileSystem, AReadOnlyFileSystemFailsWith70) {
  runOnTmpfs("size=16k", [&]() -> std::string {
    writeFile("mnt/old.dat", "captured");
    if (::mount(nullptr, "mnt", nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      return std::string("SKIP: cannot remount read-only: ") + std::strerror(errno);
    }
    for (const char* mode : {"A", "O", "R", "B"}) {
      if (const ErrorCode code = open(mode, 2, "mnt/old.dat", 8); code != 70) {
        return std::string("mode ") + mode + " on an existing file gave " + std::to_string(code);
      }
    }
    if (const ErrorCode code = open("A", 2, "mnt/new.dat"); code != 70) {
      return "creating a file gave " + std::to_string(code);
    }
    if (!table.openOrder().empty()) return "a failed open left a channel";
    if (open("I", 3, "mnt/old.dat") != err::None) return "reading is refused";
    if (table.closeChannel(3) != err::None) return "closing a file read from a read-only disk failed";
    if (readFile("mnt/old.dat") != "captured") return "the file changed";
    return "";
  });
}

// ext4 mounted with errors=remount-ro turns itself read-only on an error: the
// data written before it never reaches the disk, and the commit says so.
// The kernel's own error trigger stands in for the failing disk.
TEST_F(MountedFileSystem, ACommitThatFindsTheDiskTurnedReadOnlyFailsWith70) {
  if (std::system("command -v mkfs.ext4 >/dev/null 2>&1 && command -v losetup >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "mkfs.ext4 and losetup are needed for a loop-mounted ext4";
  }
  const std::string failure = testing::runInChild([&]() -> std::string {
    if (std::string skip = enterPrivateMountNamespace(); !skip.empty()) return skip;
    if (std::system("truncate -s 8M disk.img && mkfs.ext4 -q disk.img >/dev/null 2>&1") != 0) {
      return "SKIP: cannot make an ext4 image";
    }
    if (std::system("mount -o loop,errors=remount-ro disk.img mnt >/dev/null 2>&1") != 0) {
      return "SKIP: cannot loop-mount an ext4 image";
    }
    struct stat mounted {};
    if (::stat("mnt", &mounted) != 0) return "cannot examine the mount";
    const std::string device =
        std::filesystem::read_symlink("/sys/dev/block/" + std::to_string(major(mounted.st_dev)) + ":" +
                                      std::to_string(minor(mounted.st_dev)))
            .filename();
    const std::string trigger = "/sys/fs/ext4/" + device + "/trigger_fs_error";
    if (!std::filesystem::exists(trigger)) return "SKIP: this kernel has no " + trigger;

    if (open("A", 2, "mnt/sorvel.dat") != err::None) return "the capture file did not open";
    if (write(2, "captured") != err::None) return "the write before the error failed";
    std::ofstream(trigger) << "1";
    table.closeAllChannels();
    if (!table.openOrder().empty()) return "the failing close left the channel open";
    if (const ErrorCode code = testing::codeRaisedBy([&] { table.raiseCloseFailure(); }); code != 70) {
      return "the failing commit gave " + std::to_string(code);
    }
    if (testing::codeRaisedBy([&] { table.raiseCloseFailure(); }) != err::None)
      return "the failure was raised twice";
    return "";
  });
  if (failure.rfind("SKIP:", 0) == 0) GTEST_SKIP() << failure;
  EXPECT_EQ(failure, "");
}

// A timing file that fills the disk keeps only whole records: the part of the
// record that found the disk full is cut off again, so every line stays a
// record a reader can take.
TEST_F(MountedFileSystem, ATimingFileOnAFullDiskKeepsOnlyWholeRecords) {
  runOnTmpfs("size=8k", [&]() -> std::string {
    TimingFile timing;
    if (timing.open("mnt/cap.dat.timing") != 0) return "the timing file did not open";
    const std::string record = "1234567 2026-12-25T10:00:00.000000Z\n";  // 36 bytes: 8192 is no multiple
    std::size_t records = 0;
    int err = 0;
    while (records < 100000 && (err = timing.append(record)) == 0) ++records;
    if (err != ENOSPC) return "the record that found the disk full gave errno " + std::to_string(err);
    if (timing.commitAndClose() != 0) return "the commit failed";
    std::string expected;
    for (std::size_t i = 0; i < records; ++i) expected += record;
    if (readFile("mnt/cap.dat.timing") != expected) return "the file holds a broken record";
    return "";
  });
}

}  // namespace
}  // namespace sorvel
