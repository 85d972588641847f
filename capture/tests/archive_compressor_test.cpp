// --compress on real files: the zstd files that zstdcat reads, their frames
// of at most 1 MiB each with its content size, and a crash (SIGKILL of a
// forked child) at every stage of a compression, after which the next
// start's scan leaves every byte readable exactly once.

#include "capture/archive_compressor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "capture/rotation.h"
#include "platform/testing/temp_dir.h"

namespace sorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void place(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// zstdcat, the standard reader: what a user reads the archive with.
std::optional<std::string> zstdcat(const fs::path& path) {
  const std::string command = "zstdcat -q '" + path.string() + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  return ::pclose(pipe) == 0 ? std::optional(out) : std::nullopt;
}

bool haveZstdcat() { return std::system("command -v zstdcat >/dev/null 2>&1") == 0; }

#define REQUIRE_ZSTDCAT()                                                      \
  do {                                                                         \
    if (!haveZstdcat()) {                                                      \
      if (std::getenv("CI") != nullptr) FAIL() << "zstdcat is missing (zstd)"; \
      GTEST_SKIP() << "zstdcat is missing (apt-get install zstd)";             \
    }                                                                          \
  } while (0)

// Lines as a board's console writes them: about a third of it is repeated.
std::string consoleText(std::size_t size) {
  std::string text;
  for (unsigned i = 0; text.size() < size; ++i) {
    text += "[" + std::to_string(1000 + i * 7 % 9000) +
            ".123456] eth0: link up, 100 Mbps, seq=" + std::to_string(i * 2654435761u % 100000) + "\r\n";
  }
  text.resize(size);
  return text;
}

struct Frame {
  std::uint64_t contentSize = 0;
  bool hasContentSize = false;
};

// The frames of a zstd file, read from their headers and block headers
// alone, as a reader seeking by frame does.
std::vector<Frame> framesOf(const std::string& data) {
  std::vector<Frame> frames;
  std::size_t at = 0;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(data.at(i)); };
  auto little = [&](std::size_t from, int count) {
    std::uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i) value = value << 8 | byte(from + static_cast<std::size_t>(i));
    return value;
  };
  while (at < data.size()) {
    EXPECT_EQ(little(at, 4), 0xFD2FB528u) << "a frame's magic number at " << at;
    const unsigned descriptor = byte(at + 4);
    const unsigned sizeFlag = descriptor >> 6;
    const bool singleSegment = (descriptor >> 5 & 1) != 0;
    const bool checksum = (descriptor >> 2 & 1) != 0;
    const int dictBytes = std::array{0, 1, 2, 4}[descriptor & 3];
    const int sizeBytes = std::array{singleSegment ? 1 : 0, 2, 4, 8}[sizeFlag];
    std::size_t header = at + 5 + (singleSegment ? 0 : 1) + static_cast<std::size_t>(dictBytes);
    Frame frame;
    frame.hasContentSize = sizeBytes > 0;
    frame.contentSize = little(header, sizeBytes) + (sizeBytes == 2 ? 256 : 0);
    at = header + static_cast<std::size_t>(sizeBytes);
    for (bool last = false; !last;) {
      const std::uint64_t block = little(at, 3);
      last = (block & 1) != 0;
      const std::uint64_t type = block >> 1 & 3;
      at += 3 + (type == 1 ? 1 : block >> 3);
    }
    at += checksum ? 4 : 0;
    frames.push_back(frame);
  }
  return frames;
}

class ArchiveCompressorTest : public ::testing::Test {
 protected:
  fs::path path(std::string_view name) const { return dir_.path() / name; }

  std::set<std::string> names() const {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir_.path()))
      found.insert(entry.path().filename().string());
    return found;
  }

  // A start: the worker's scan, until it reported `expected` compressions.
  std::vector<ArchiveCompressor::Report> scanAsAtStart(std::size_t expected) {
    std::vector<ArchiveCompressor::Report> reports;
    ArchiveCompressor compressor(loop_, path("cap.bin").string(),
                                 [&](const ArchiveCompressor::Report& report) { reports.push_back(report); });
    compressor.lookForArchives();
    const TimePoint giveUp = Clock::now() + 20s;
    while (reports.size() < expected && Clock::now() < giveUp) loop_.runOnce(giveUp);
    return reports;
  }

  testing::TempDir dir_{"sorvel-compress"};
  EventLoop loop_;
};

// The archive and its timing file become .zst files that zstdcat reads as
// the plain bytes; each frame holds at most 1 MiB and says its size; the
// plain files are gone, no partial file is left, the times are kept.
TEST_F(ArchiveCompressorTest, ArchivesBecomeFramedZstdFilesThatZstdcatReads) {
  REQUIRE_ZSTDCAT();
  const std::string bytes = consoleText(2 * kCompressedFrameInput + 12345);
  place(path("cap.bin.20261225T100000Z"), bytes);
  place(path("cap.bin.20261225T100000Z.timing"), "0 2026-12-25T10:00:00.000000Z\n");
  place(path("cap.bin.20261225T110000Z"), "");
  place(path("cap.bin"), "the current file stays plain");
  const auto then = fs::file_time_type::clock::now() - 5h;
  fs::last_write_time(path("cap.bin.20261225T100000Z"), then);
  const auto reports = scanAsAtStart(3);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].file, path("cap.bin.20261225T100000Z.zst").string())
      << "oldest first, its bytes first";
  EXPECT_EQ(reports[0].result.bytes, bytes.size());
  EXPECT_EQ(reports[0].result.compressed, fs::file_size(path("cap.bin.20261225T100000Z.zst")));
  EXPECT_EQ(names(),
            (std::set<std::string>{"cap.bin", "cap.bin.20261225T100000Z.zst",
                                   "cap.bin.20261225T100000Z.timing.zst", "cap.bin.20261225T110000Z.zst"}));
  EXPECT_EQ(zstdcat(path("cap.bin.20261225T100000Z.zst")), bytes);
  EXPECT_EQ(zstdcat(path("cap.bin.20261225T100000Z.timing.zst")), "0 2026-12-25T10:00:00.000000Z\n");
  EXPECT_EQ(zstdcat(path("cap.bin.20261225T110000Z.zst")), "") << "an empty archive is an empty frame";
  EXPECT_EQ(fs::last_write_time(path("cap.bin.20261225T100000Z.zst")), then)
      << "the age stays the last byte's";

  const std::vector<Frame> frames = framesOf(contents(path("cap.bin.20261225T100000Z.zst")));
  ASSERT_EQ(frames.size(), 3u);
  for (const Frame& frame : frames) EXPECT_TRUE(frame.hasContentSize);
  EXPECT_EQ(frames[0].contentSize, kCompressedFrameInput);
  EXPECT_EQ(frames[1].contentSize, kCompressedFrameInput);
  EXPECT_EQ(frames[2].contentSize, 12345u);
  EXPECT_LT(reports[0].result.compressed * 3, bytes.size()) << "console text compresses";
}

struct Stage {
  CompressStage stage;
  int occurrence;  // the how-manieth time it is reached
  const char* name;
};
constexpr Stage kStages[] = {
    {CompressStage::PartialMade, 1, "the partial file made"},
    {CompressStage::FrameWritten, 1, "the first frame written"},
    {CompressStage::FrameWritten, 2, "the second frame written"},
    {CompressStage::Committed, 1, "the partial file committed"},
    {CompressStage::Renamed, 1, "renamed to .zst, the plain file still there"},
    {CompressStage::DirectoryCommitted, 1, "the directory committed"},
    {CompressStage::PlainRemoved, 1, "the plain file removed"},
};

// SIGKILL at each stage; then the next start's scan: the archive's bytes are
// readable exactly once (its .zst, or its plain file, never both, never a
// partial file taken for a whole one), and end as one whole .zst.
TEST_F(ArchiveCompressorTest, ACrashAtEveryStageLeavesEveryByteReadableExactlyOnce) {
  REQUIRE_ZSTDCAT();
  const std::string bytes = consoleText(kCompressedFrameInput + kCompressedFrameInput / 2);
  const std::string plain = path("cap.bin.20261225T100000Z").string();
  const std::string compressed = plain + ".zst";
  const std::string partial = path(partialNameOf("cap.bin.20261225T100000Z.zst")).string();
  for (const Stage& stage : kStages) {
    SCOPED_TRACE(stage.name);
    for (const std::string& name : names()) fs::remove(path(name));
    place(plain, bytes);
    const pid_t child = ::fork();
    if (child == 0) {
      int seen = 0;
      compressArchiveFile(
          plain, compressed, partial, [] { return false; },
          [&](CompressStage reached) {
            if (reached == stage.stage && ++seen == stage.occurrence) ::raise(SIGKILL);
          });
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the stage was not reached";

    // What the crash left: the bytes whole in the plain file or the .zst.
    const bool plainThere = fs::exists(plain);
    const bool zstThere = fs::exists(compressed);
    ASSERT_TRUE(plainThere || zstThere);
    if (plainThere) {
      EXPECT_EQ(contents(plain), bytes);
    }
    if (zstThere) {
      EXPECT_EQ(zstdcat(compressed), bytes) << "a .zst name is only ever a whole file";
    }

    const auto reports = scanAsAtStart(plainThere ? 1 : 0);
    EXPECT_EQ(names(), std::set<std::string>{"cap.bin.20261225T100000Z.zst"});
    EXPECT_EQ(zstdcat(compressed), bytes);
    if (plainThere) {
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0].result.outcome, CompressOutcome::Done);
    }
  }
}

// The end stops a compression between frames: its partial file goes, the
// plain file stays whole for the next start.
TEST_F(ArchiveCompressorTest, AStoppedCompressionLeavesThePlainFileAndNoPartial) {
  const std::string bytes = consoleText(3 * kCompressedFrameInput);
  const std::string plain = path("cap.bin.20261225T100000Z").string();
  place(plain, bytes);
  int frames = 0;
  const CompressResult result = compressArchiveFile(
      plain, plain + ".zst", path(partialNameOf("cap.bin.20261225T100000Z.zst")).string(),
      [&] { return frames >= 1; },
      [&](CompressStage stage) {
        if (stage == CompressStage::FrameWritten) ++frames;
      });
  EXPECT_EQ(result.outcome, CompressOutcome::Stopped);
  EXPECT_EQ(names(), std::set<std::string>{"cap.bin.20261225T100000Z"});
  EXPECT_EQ(contents(plain), bytes);
}

// A .zst already there that does not hold the plain bytes is not the
// program's compression of them: both stay, and the failure says EEXIST.
// An archive that --keep* removed while it was compressed leaves no .zst.
TEST_F(ArchiveCompressorTest, AForeignZstStaysAndAnArchiveRemovedMeanwhileLeavesNothing) {
  const std::string plain = path("cap.bin.20261225T100000Z").string();
  const std::string partial = path(partialNameOf("cap.bin.20261225T100000Z.zst")).string();
  place(plain, "the archive's bytes");
  place(plain + ".zst", "not a zstd file of them");
  CompressResult result = compressArchiveFile(plain, plain + ".zst", partial, [] { return false; });
  EXPECT_EQ(result.outcome, CompressOutcome::Failed);
  EXPECT_EQ(result.error, EEXIST);
  EXPECT_EQ(contents(plain + ".zst"), "not a zstd file of them");
  EXPECT_EQ(contents(plain), "the archive's bytes");
  EXPECT_FALSE(fs::exists(partial));

  fs::remove(plain + ".zst");
  for (const CompressStage removedAfter : {CompressStage::FrameWritten, CompressStage::DirectoryCommitted}) {
    place(plain, "the archive's bytes");
    result = compressArchiveFile(
        plain, plain + ".zst", partial, [] { return false; },
        [&](CompressStage stage) {
          if (stage == removedAfter) fs::remove(plain);
        });
    EXPECT_EQ(result.outcome, CompressOutcome::Gone);
    EXPECT_TRUE(names().empty()) << static_cast<int>(removedAfter);
  }
}

// A symbolic link or a directory with an archive's name is not compressed,
// and a stale partial file whose plain file is gone is removed.
TEST_F(ArchiveCompressorTest, OnlyTheProgramsOwnPlainArchivesAreTaken) {
  testing::TempDir elsewhere{"sorvel-elsewhere"};
  place(elsewhere.path() / "target", "not the program's");
  fs::create_symlink(elsewhere.path() / "target", path("cap.bin.20261225T100000Z"));
  fs::create_directory(path("cap.bin.20261225T110000Z"));
  place(path("cap.bin.99991399T999999Z"), "an impossible date");
  place(path(partialNameOf("cap.bin.20261225T120000Z.zst")), "left by a crash");
  place(path(".unrelated.zst.partial"), "not the program's");
  {
    ArchiveCompressor compressor(loop_, path("cap.bin").string(), [](const ArchiveCompressor::Report&) {});
    compressor.lookForArchives();
    // The scan has run once the stale partial file is gone.
    const TimePoint giveUp = Clock::now() + 5s;
    while (fs::exists(path(partialNameOf("cap.bin.20261225T120000Z.zst"))) && Clock::now() < giveUp) {
      loop_.runOnce(Clock::now() + 10ms);
    }
  }
  EXPECT_EQ(names(), (std::set<std::string>{"cap.bin.20261225T100000Z", "cap.bin.20261225T110000Z",
                                            "cap.bin.99991399T999999Z", ".unrelated.zst.partial"}));
  EXPECT_EQ(contents(elsewhere.path() / "target"), "not the program's");
}

}  // namespace
}  // namespace sorvel
