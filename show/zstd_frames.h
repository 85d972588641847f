#pragma once
// The content of a zstd file made of independent frames, read at any
// offset: the frames are found by their headers (content size, compressed
// size) without decompressing, and only the frame that holds an offset is
// decompressed, so that a search in a compressed week costs a few frames.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "show/byte_source.h"

namespace sorvel::show {

struct ZstdFrame {
  std::uint64_t compressedOffset = 0;
  std::uint64_t compressedSize = 0;
  std::uint64_t contentOffset = 0;
  std::uint64_t contentSize = 0;
};

// The frames of a file in order; skippable frames and empty ones are left out.
class FrameIndex {
 public:
  // Walks the frame and block headers of `compressed` (decompressing only a
  // frame whose header gives no content size).  nullopt with `problem` set when the
  // file is no zstd file, ends inside a frame or cannot be read (errno).
  static std::optional<FrameIndex> build(ByteSource& compressed, std::string& problem);
  // A ready list of frames (tests); they must follow each other.
  explicit FrameIndex(std::vector<ZstdFrame> frames) : frames_(std::move(frames)) {}

  std::uint64_t contentSize() const {
    return frames_.empty() ? 0 : frames_.back().contentOffset + frames_.back().contentSize;
  }
  const std::vector<ZstdFrame>& frames() const { return frames_; }
  // The frame whose content holds `offset`; nullopt past the end.
  std::optional<std::size_t> frameHolding(std::uint64_t offset) const;

 private:
  std::vector<ZstdFrame> frames_;
};

// The decompressed content of a zstd file, read at offsets.  A read that
// finds a frame damaged fails with EBADMSG.
class ZstdSource : public ByteSource {
 public:
  ZstdSource(std::unique_ptr<ByteSource> compressed, FrameIndex index);
  ~ZstdSource() override;
  ZstdSource(const ZstdSource&) = delete;
  ZstdSource& operator=(const ZstdSource&) = delete;

  std::uint64_t size() const override { return index_.contentSize(); }
  ssize_t readAt(void* data, std::size_t count, std::uint64_t offset) override;
  const FrameIndex& index() const { return index_; }

 private:
  struct Decoder;
  // Decodes frame `frame` on until the window holds `offset` (and about
  // `count` bytes from it, when the frame has them).
  bool decodeTo(std::size_t frame, std::uint64_t offset, std::size_t count);

  std::unique_ptr<ByteSource> compressed_;
  FrameIndex index_;
  std::unique_ptr<Decoder> decoder_;
};

}  // namespace sorvel::show
