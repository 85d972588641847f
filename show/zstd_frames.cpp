#include "show/zstd_frames.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sorvel::show {

namespace {

// A frame's compressed bytes are looked at whole up to this size; a larger
// frame (a file compressed in one piece) is measured by decoding it.
constexpr std::size_t kFirstLook = 256 * 1024;
constexpr std::size_t kLargestLook = 8 * 1024 * 1024;
constexpr std::size_t kInputChunk = 128 * 1024;
constexpr std::size_t kWindow = 1024 * 1024;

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
// whose header gives no content size, or one too large to look at whole.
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
      problem = std::string("damaged frame at byte ") + std::to_string(offset) + ": " + ZSTD_getErrorName(result);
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

std::optional<FrameIndex> FrameIndex::build(ByteSource& compressed, std::string& problem) {
  const std::uint64_t total = compressed.size();
  std::vector<ZstdFrame> frames;
  std::vector<std::uint8_t> look;
  std::uint64_t content = 0;
  for (std::uint64_t at = 0; at < total;) {
    std::size_t want = kFirstLook;
    std::size_t frameSize = 0;
    unsigned long long frameContent = 0;
    for (;;) {
      look.resize(static_cast<std::size_t>(std::min<std::uint64_t>(want, total - at)));
      const ssize_t n = readFully(compressed, look.data(), look.size(), at);
      if (n < 0) {
        problem = std::strerror(errno);
        return std::nullopt;
      }
      frameSize = ZSTD_findFrameCompressedSize(look.data(), static_cast<std::size_t>(n));
      if (!ZSTD_isError(frameSize)) {
        frameContent = ZSTD_getFrameContentSize(look.data(), static_cast<std::size_t>(n));
        break;
      }
      const bool sawAll = static_cast<std::uint64_t>(n) >= total - at;
      if (ZSTD_getErrorCode(frameSize) != ZSTD_error_srcSize_wrong || sawAll || want >= kLargestLook) {
        if (ZSTD_getErrorCode(frameSize) == ZSTD_error_srcSize_wrong && !sawAll) {
          frameContent = ZSTD_CONTENTSIZE_UNKNOWN;  // too large to look at: measured below
          break;
        }
        if (at == 0 && ZSTD_getErrorCode(frameSize) == ZSTD_error_prefix_unknown) {
          problem = "not a zstd file";
        } else if (ZSTD_getErrorCode(frameSize) == ZSTD_error_srcSize_wrong) {
          problem = "ends inside a frame (the file is incomplete)";
        } else {
          problem = "damaged frame at byte " + std::to_string(at) + ": " + ZSTD_getErrorName(frameSize);
        }
        return std::nullopt;
      }
      want *= 2;
    }
    if (frameContent == ZSTD_CONTENTSIZE_ERROR) {
      problem = "damaged frame at byte " + std::to_string(at);
      return std::nullopt;
    }
    std::uint64_t compressedSize = frameSize;
    if (frameContent == ZSTD_CONTENTSIZE_UNKNOWN || ZSTD_isError(frameSize)) {
      auto measured = measureByDecoding(compressed, at, problem);
      if (!measured) return std::nullopt;
      compressedSize = measured->compressedSize;
      frameContent = measured->contentSize;
    }
    if (frameContent > 0) frames.push_back(ZstdFrame{at, compressedSize, content, frameContent});
    content += frameContent;
    at += compressedSize;
  }
  return FrameIndex(std::move(frames));
}

std::optional<std::size_t> FrameIndex::frameHolding(std::uint64_t offset) const {
  auto after = std::upper_bound(frames_.begin(), frames_.end(), offset,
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

bool ZstdSource::decodeTo(std::size_t frame, std::uint64_t offset) {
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
    d.windowStart += d.windowSize;
    ZSTD_outBuffer out{d.window.data(), d.window.size(), 0};
    while (out.pos < out.size && !d.frameDone) {
      if (d.in.pos == d.in.size) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kInputChunk, d.inputEnd - d.nextInput));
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
  if (!decodeTo(*frame, offset)) return -1;
  const Decoder& d = *decoder_;
  const std::size_t at = static_cast<std::size_t>(offset - d.windowStart);
  const std::size_t taken = std::min(count, d.windowSize - at);
  std::memcpy(data, d.window.data() + at, taken);
  return static_cast<ssize_t>(taken);
}

}  // namespace sorvel::show
