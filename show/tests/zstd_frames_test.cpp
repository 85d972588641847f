// The content of multi-frame zstd files read at any offset, the frame walk
// that finds the frames without decompressing, and files that are no whole
// zstd file; and the timing search over a compressed or shrinking text.

#include "show/zstd_frames.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "show/tests/zstd_fixture.h"
#include "show/timing.h"

namespace sorvel::show {
namespace {

using testing::skippableFrame;
using testing::zstdFrame;
using testing::zstdFrames;

std::string sample(std::size_t size) {
  std::mt19937 random(7);
  std::string text;
  while (text.size() < size) text += "T+" + std::to_string(random() % 100000) + " temp=21.37 status=OK\r\n";
  text.resize(size);
  return text;
}

std::unique_ptr<ZstdSource> open(const std::string& compressed) {
  auto source = std::make_unique<StringSource>(compressed);
  std::string problem;
  auto index = FrameIndex::build(*source, problem);
  if (!index) {
    ADD_FAILURE() << problem;
    return nullptr;
  }
  return std::make_unique<ZstdSource>(std::move(source), std::move(*index));
}

// Reads [offset, offset + count) as a reader would, short reads and all.
std::string readRange(ByteSource& source, std::uint64_t offset, std::size_t count) {
  std::string out;
  char buffer[70000];
  while (out.size() < count) {
    const ssize_t n = source.readAt(buffer, std::min(sizeof buffer, count - out.size()), offset + out.size());
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

TEST(ZstdFrames, FindsEachFrameAndItsContentOffsetWithoutDecompressing) {
  const std::string text = sample(5 * 100'000 + 123);
  auto source = open(zstdFrames(text, 100'000) + skippableFrame("index"));
  ASSERT_TRUE(source);
  const auto& frames = source->index().frames();
  ASSERT_EQ(frames.size(), 6u);  // the skippable frame holds no content
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].contentOffset, i * 100'000);
    if (i > 0) {
      EXPECT_EQ(frames[i].compressedOffset, frames[i - 1].compressedOffset + frames[i - 1].compressedSize);
    }
  }
  EXPECT_EQ(frames.back().contentSize, 123u);
  EXPECT_EQ(source->size(), text.size());
  struct Probe {
    std::uint64_t offset;
    std::optional<std::size_t> frame;
  };
  for (Probe probe :
       {Probe{0, 0}, Probe{99'999, 0}, Probe{100'000, 1}, Probe{500'122, 5}, Probe{500'123, std::nullopt}}) {
    EXPECT_EQ(source->index().frameHolding(probe.offset), probe.frame) << probe.offset;
  }
}

TEST(ZstdFrames, ReadsAnyRangeAsThePlainBytes) {
  const std::string text = sample(3'000'000);
  // Frames of 1 MiB (the capture's), of odd sizes, without sizes in their
  // headers (measured by decoding), and one frame of 3 MB (larger than
  // the walk looks at whole).
  const std::string files[] = {zstdFrames(text, 1 << 20), zstdFrames(text, 77'777),
                               zstdFrames(text, 400'000, false), zstdFrame(text)};
  for (const std::string& file : files) {
    auto source = open(file);
    ASSERT_TRUE(source);
    EXPECT_EQ(source->size(), text.size());
    EXPECT_EQ(readRange(*source, 0, text.size()), text);
    // Backwards and across frame ends, as a bisection and a range read.
    for (std::uint64_t offset : {2'999'000ull, 1'048'570ull, 77'770ull, 5ull, 2'500'001ull}) {
      EXPECT_EQ(readRange(*source, offset, 20'000), text.substr(offset, 20'000)) << offset;
    }
    char byte = 0;
    EXPECT_EQ(source->readAt(&byte, 1, text.size()), 0);
  }
}

TEST(ZstdFrames, AFileThatIsNoWholeZstdFileIsRefusedWithItsReason) {
  const std::string whole = zstdFrames(sample(300'000), 100'000);
  struct Case {
    std::string bytes;
    std::string reason;
  };
  const Case cases[] = {
      {"plain text, not compressed\n", "not a zstd file"},
      {whole.substr(0, whole.size() - 10), "ends inside a frame (the file is incomplete)"},
      {whole.substr(0, 3), "ends inside a frame (the file is incomplete)"},
      {whole + "junk after the frames", "damaged frame at byte " + std::to_string(whole.size())},
      // A header claiming 1.4e18 bytes for a one-block frame: its offsets
      // would pass 64 bits with the next frame's.
      {std::string("\x28\xb5\x2f\xfd\xf7\x6e\x65\x00\x00\x01\x00\x00\x00\x00\x00\x00\x13\x13\x00\x0d\x0a\xee"
                   "\x55\xa9\x82",
                   25),
       "damaged frame at byte 0: its header claims more than its blocks hold"},
  };
  for (const Case& c : cases) {
    StringSource source(c.bytes);
    std::string problem;
    EXPECT_FALSE(FrameIndex::build(source, problem).has_value());
    EXPECT_EQ(problem.substr(0, c.reason.size()), c.reason);
  }
  StringSource empty("");
  std::string problem;
  auto index = FrameIndex::build(empty, problem);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->contentSize(), 0u);
}

TEST(ZstdFrames, ADamagedFrameFailsItsReadsWithEbadmsg) {
  const std::string text = sample(300'000);
  std::string file = zstdFrames(text, 100'000);
  auto index = [&] {
    StringSource probe(file);
    std::string problem;
    return *FrameIndex::build(probe, problem);
  }();
  // Damage the middle of the second frame's blocks, not its header.
  const ZstdFrame second = index.frames()[1];
  for (std::uint64_t i = second.compressedOffset + 20; i < second.compressedOffset + 60; ++i) file[i] ^= 0x5A;
  ZstdSource source(std::make_unique<StringSource>(file), index);
  EXPECT_EQ(readRange(source, 0, 100'000), text.substr(0, 100'000));
  char buffer[100];
  errno = 0;
  EXPECT_EQ(source.readAt(buffer, sizeof buffer, 150'000), -1);
  EXPECT_EQ(errno, EBADMSG);
  EXPECT_EQ(readRange(source, 250'000, 100), text.substr(250'000, 100));  // the frames after are whole
}

std::string timingText(std::size_t records) {
  std::string text;
  for (std::size_t i = 0; i < records; ++i) {
    const Micros time = 1'798'192'800'000'000 + static_cast<Micros>(i) * 100'000;
    text += std::to_string(i * 1000) + " " + formatRecordTime(time) + "\n";
  }
  return text;
}

TEST(TimingSearch, FindsTheSameRecordsInACompressedTimingText) {
  const std::string text = timingText(50'000);
  TimingIndex plain(text);
  TimingIndex compressed(std::shared_ptr<ByteSource>(open(zstdFrames(text, 65'536))));
  EXPECT_EQ(compressed.size(), plain.size());
  for (std::size_t record : {0u, 1u, 12'345u, 49'999u}) {
    const Micros time = 1'798'192'800'000'000 + static_cast<Micros>(record) * 100'000 - 1;
    auto a = plain.firstReaching(time);
    auto b = compressed.firstReaching(time);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->record, b->record);
    EXPECT_EQ(b->record.offset, record * 1000);
  }
}

// A timing file shortened while it is searched (logrotate's copytruncate):
// the records end where the text now ends, and the search says so.
class ShrinkingSource : public ByteSource {
 public:
  explicit ShrinkingSource(std::string text) : text_(std::move(text)), size_(text_.size()) {}
  std::uint64_t size() const override { return size_; }
  ssize_t readAt(void* data, std::size_t count, std::uint64_t offset) override {
    if (offset >= text_.size()) return 0;
    const std::size_t n = std::min<std::uint64_t>(count, text_.size() - offset);
    std::memcpy(data, text_.data() + offset, n);
    return static_cast<ssize_t>(n);
  }
  void cutTo(std::size_t size) { text_.resize(size); }

 private:
  std::string text_;
  std::uint64_t size_;
};

TEST(TimingSearch, ATextShortenedUnderTheSearchEndsItsRecordsThere) {
  auto source = std::make_shared<ShrinkingSource>(timingText(20'000));
  TimingIndex index(source);
  const std::uint64_t sizeBefore = index.size();
  source->cutTo(100'000);
  EXPECT_EQ(index.size(), sizeBefore);
  std::size_t count = 0;
  for (auto record = index.firstFrom(0); record; record = index.next(*record)) {
    EXPECT_LE(record->lineEnd, 100'000u);
    ++count;
  }
  EXPECT_GT(count, 0u);
  EXPECT_TRUE(index.cutShort());
  EXPECT_FALSE(index.firstReaching(1'798'192'800'000'000 + Micros{19'000} * 100'000).has_value());
}

}  // namespace
}  // namespace sorvel::show
