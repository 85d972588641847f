#include "show/zstd_frames.h"

#include <zstd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace sorvel::show {

namespace {

constexpr std::size_t kInputChunk = std::size_t{128} * 1024;
constexpr std::size_t kWindow = std::size_t{1024} * 1024;
constexpr std::size_t kAhead = std::size_t{64} * 1024;

// Reads [offset, offset + count) whole unless the source ends first; the
// count read, or -1 with errno.
ssize_t readFully(ByteSource& source, std::uint8_t* data, std::size_t count, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = source.readAt(data + done, count - done, offset + done);
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

struct StreamDeleter {
  void operator()(ZSTD_DStream* stream) const { ZSTD_freeDStream(stream); }
};
using Stream = std::unique_ptr<ZSTD_DStream, StreamDeleter>;

struct Measured {
  std::uint64_t compressedSize = 0;
  std::uint64_t contentSize = 0;
};

// Decodes the frame at `offset` to its end, keeping nothing: for a frame
// whose header gives no content size (a streaming writer's).
std::optional<Measured> measureByDecoding(ByteSource& source, std::uint64_t offset, std::string& problem) {
  Stream stream(ZSTD_createDStream());
  std::vector<std::uint8_t> input(kInputChunk);
  std::vector<std::uint8_t> output(ZSTD_DStreamOutSize());
  Measured measured;
  std::uint64_t next = offset;
  ZSTD_inBuffer in{input.data(), 0, 0};
  for (;;) {
    if (in.pos == in.size) {
      const ssize_t n = readFully(source, input.data(), input.size(), next);
      if (n < 0) {
        problem = std::strerror(errno);
        return std::nullopt;
      }
      if (n == 0) {
        problem = "ends inside a frame (the file is incomplete)";
        return std::nullopt;
      }
      next += static_cast<std::uint64_t>(n);
      in = ZSTD_inBuffer{input.data(), static_cast<std::size_t>(n), 0};
    }
    ZSTD_outBuffer out{output.data(), output.size(), 0};
    const std::size_t result = ZSTD_decompressStream(stream.get(), &out, &in);
    if (ZSTD_isError(result)) {
      problem =
          std::string("damaged frame at byte ") + std::to_string(offset) + ": " + ZSTD_getErrorName(result);
      return std::nullopt;
    }
    measured.contentSize += out.pos;
    if (result == 0) {
      measured.compressedSize = next - offset - (in.size - in.pos);
      return measured;
    }
  }
}

}  // namespace

namespace {

constexpr std::uint32_t kFrameMagic = 0xFD2FB528;
constexpr std::uint32_t kSkippableMagic = 0x184D2A50;  // the low 4 bits are free
constexpr char kIncomplete[] = "ends inside a frame (the file is incomplete)";

std::uint32_t littleEndian(const std::uint8_t* bytes, int count) {
  std::uint32_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

// Small reads of frame and block headers served from one read-ahead
// buffer: the frames of a console capture are a few KiB each, so one
// pread gives the headers of many.
class HeaderReader {
 public:
  explicit HeaderReader(ByteSource& source) : source_(source) {}
  // Up to `count` bytes at `offset` (fewer at the end), or -1 with errno.
  ssize_t read(std::uint8_t* data, std::size_t count, std::uint64_t offset) {
    if (offset < start_ || offset + count > start_ + filled_) {
      const ssize_t n = readFully(source_, buffer_.data(), buffer_.size(), offset);
      if (n < 0) return -1;
      start_ = offset;
      filled_ = static_cast<std::size_t>(n);
    }
    const std::size_t taken =
        static_cast<std::size_t>(std::min<std::uint64_t>(count, start_ + filled_ - offset));
    std::memcpy(data, buffer_.data() + (offset - start_), taken);
    return static_cast<ssize_t>(taken);
  }

 private:
  ByteSource& source_;
  std::array<std::uint8_t, 4096> buffer_{};
  std::uint64_t start_ = 0;
  std::size_t filled_ = 0;
};

struct Walked {
  std::uint64_t compressedSize = 0;
  unsigned long long contentSize = 0;  // or ZSTD_CONTENTSIZE_UNKNOWN
};

// One frame's extent from its header and its block headers (a few small
// reads, nothing decompressed): the frame format's header descriptor gives
// the header's size and whether a checksum follows the last block, and
// each 3-byte block header its block's size.
std::optional<Walked> walkFrame(HeaderReader& source, std::uint64_t at, std::uint64_t total,
                                std::string& problem) {
  std::uint8_t head[18] = {};  // the largest frame header
  const ssize_t n =
      source.read(head, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof head, total - at)), at);
  auto fail = [&](std::string why) {
    problem = std::move(why);
    return std::nullopt;
  };
  if (n < 0) return fail(std::strerror(errno));
  if (n < 4) return fail(kIncomplete);
  const std::uint32_t magic = littleEndian(head, 4);
  if ((magic & 0xFFFFFFF0) == kSkippableMagic) {
    if (n < 8) return fail(kIncomplete);
    const std::uint64_t size = 8 + std::uint64_t{littleEndian(head + 4, 4)};
    if (size > total - at) return fail(kIncomplete);
    return Walked{size, 0};
  }
  if (magic != kFrameMagic)
    return fail(at == 0 ? "not a zstd file" : "damaged frame at byte " + std::to_string(at));
  if (n < 5) return fail(kIncomplete);
  const std::uint8_t descriptor = head[4];
  const bool singleSegment = (descriptor >> 5 & 1) != 0;
  const bool checksum = (descriptor >> 2 & 1) != 0;
  constexpr std::size_t kDictionaryIdSize[] = {0, 1, 2, 4};
  const std::size_t contentSizeSize[] = {singleSegment ? 1u : 0u, 2, 4, 8};
  const std::size_t headerSize =
      5 + (singleSegment ? 0 : 1) + kDictionaryIdSize[descriptor & 3] + contentSizeSize[descriptor >> 6];
  if (static_cast<std::size_t>(n) < headerSize) return fail(kIncomplete);
  const unsigned long long content = ZSTD_getFrameContentSize(head, headerSize);
  if (content == ZSTD_CONTENTSIZE_ERROR) return fail("damaged frame at byte " + std::to_string(at));
  std::uint64_t position = at + headerSize;
  std::uint64_t blocks = 0;
  for (bool last = false; !last; ++blocks) {
    std::uint8_t block[3];
    if (total - position < 3 || source.read(block, 3, position) != 3) return fail(kIncomplete);
    const std::uint32_t header = littleEndian(block, 3);
    last = (header & 1) != 0;
    const std::uint32_t type = header >> 1 & 3;
    if (type == 3) return fail("damaged frame at byte " + std::to_string(at));
    const std::uint64_t size = type == 1 ? 1 : header >> 3;  // RLE: one byte repeated
    if (size > total - position - 3) return fail(kIncomplete);
    position += 3 + size;
  }
  if (checksum) {
    if (total - position < 4) return fail(kIncomplete);
    position += 4;
  }
  // A block holds at most 128 KiB: a header that claims more than its
  // blocks can hold is damaged (and would push the offsets past 64 bits).
  constexpr std::uint64_t kLargestBlock = std::uint64_t{128} * 1024;
  if (content != ZSTD_CONTENTSIZE_UNKNOWN && content > blocks * kLargestBlock) {
    return fail("damaged frame at byte " + std::to_string(at) +
                ": its header claims more than its blocks hold");
  }
  return Walked{position - at, content};
}

}  // namespace

std::optional<FrameIndex> FrameIndex::build(ByteSource& compressed, std::string& problem) {
  const std::uint64_t total = compressed.size();
  std::vector<ZstdFrame> frames;
  std::uint64_t content = 0;
  HeaderReader headers(compressed);
  for (std::uint64_t at = 0; at < total;) {
    auto walked = walkFrame(headers, at, total, problem);
    if (!walked) return std::nullopt;
    if (walked->contentSize == ZSTD_CONTENTSIZE_UNKNOWN) {
      auto measured = measureByDecoding(compressed, at, problem);
      if (!measured) return std::nullopt;
      walked->contentSize = measured->contentSize;
    }
    if (walked->contentSize > 0)
      frames.push_back(ZstdFrame{at, walked->compressedSize, content, walked->contentSize});
    content += walked->contentSize;
    at += walked->compressedSize;
  }
  return FrameIndex(std::move(frames));
}

std::optional<std::size_t> FrameIndex::frameHolding(std::uint64_t offset) const {
  auto after = std::upper_bound(
      frames_.begin(), frames_.end(), offset,
      [](std::uint64_t value, const ZstdFrame& frame) { return value < frame.contentOffset; });
  if (after == frames_.begin()) return std::nullopt;
  const ZstdFrame& frame = *(after - 1);
  if (offset - frame.contentOffset >= frame.contentSize) return std::nullopt;
  return static_cast<std::size_t>(after - 1 - frames_.begin());
}

// One frame decoded from its start, the last stretch of its content kept.
struct ZstdSource::Decoder {
  Stream stream{ZSTD_createDStream()};
  std::vector<std::uint8_t> input = std::vector<std::uint8_t>(kInputChunk);
  std::vector<std::uint8_t> window = std::vector<std::uint8_t>(kWindow);
  ZSTD_inBuffer in{nullptr, 0, 0};
  std::optional<std::size_t> frame;
  std::uint64_t nextInput = 0;  // compressed offset of the bytes to read next
  std::uint64_t inputEnd = 0;   // the frame's end: the next frame is not fed
  std::uint64_t windowStart = 0;
  std::size_t windowSize = 0;
  bool frameDone = false;
};

ZstdSource::ZstdSource(std::unique_ptr<ByteSource> compressed, FrameIndex index)
    : compressed_(std::move(compressed)), index_(std::move(index)), decoder_(std::make_unique<Decoder>()) {}

ZstdSource::~ZstdSource() = default;

bool ZstdSource::decodeTo(std::size_t frame, std::uint64_t offset, std::size_t count) {
  Decoder& d = *decoder_;
  const ZstdFrame& wanted = index_.frames()[frame];
  if (d.frame != frame || offset < d.windowStart) {
    ZSTD_DCtx_reset(d.stream.get(), ZSTD_reset_session_only);
    d.frame = frame;
    d.nextInput = wanted.compressedOffset;
    d.inputEnd = wanted.compressedOffset + wanted.compressedSize;
    d.in = ZSTD_inBuffer{d.input.data(), 0, 0};
    d.windowStart = wanted.contentOffset;
    d.windowSize = 0;
    d.frameDone = false;
  }
  while (offset >= d.windowStart + d.windowSize) {
    if (d.frameDone) {  // the frame holds less than its header said
      errno = EBADMSG;
      return false;
    }
    if (d.windowSize == d.window.size()) {
      d.windowStart += d.windowSize;
      d.windowSize = 0;
    }
    // Only as far as the read needs: a bisection's probe costs a block or
    // two of a frame, not the whole frame.
    const std::uint64_t wanted = offset - d.windowStart + std::max<std::size_t>(count, kAhead);
    ZSTD_outBuffer out{d.window.data(),
                       static_cast<std::size_t>(std::min<std::uint64_t>(d.window.size(), wanted)),
                       d.windowSize};
    while (out.pos < out.size && !d.frameDone) {
      if (d.in.pos == d.in.size) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(kInputChunk, d.inputEnd - d.nextInput));
        const ssize_t n = want == 0 ? 0 : readFully(*compressed_, d.input.data(), want, d.nextInput);
        if (n <= 0) {
          if (n == 0) errno = EBADMSG;  // the compressed file was shortened
          d.frame.reset();
          return false;
        }
        d.nextInput += static_cast<std::uint64_t>(n);
        d.in = ZSTD_inBuffer{d.input.data(), static_cast<std::size_t>(n), 0};
      }
      const std::size_t result = ZSTD_decompressStream(d.stream.get(), &out, &d.in);
      if (ZSTD_isError(result)) {
        errno = EBADMSG;
        d.frame.reset();
        return false;
      }
      d.frameDone = result == 0;
    }
    d.windowSize = out.pos;
  }
  return true;
}

ssize_t ZstdSource::readAt(void* data, std::size_t count, std::uint64_t offset) {
  auto frame = index_.frameHolding(offset);
  if (!frame || count == 0) return 0;
  if (!decodeTo(*frame, offset, count)) return -1;
  const Decoder& d = *decoder_;
  const auto at = static_cast<std::size_t>(offset - d.windowStart);
  const std::size_t taken = std::min(count, d.windowSize - at);
  std::memcpy(data, d.window.data() + at, taken);
  return static_cast<ssize_t>(taken);
}

}  // namespace sorvel::show
