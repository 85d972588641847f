#include "channels/compressed_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "channels/file_system.h"
#include "platform/fd.h"

namespace sorvel {

namespace {

// zstd's default level: about as fast as the disk on a small board, a third
// of a console's text.
constexpr int kCompressionLevel = 3;

struct CCtxFree {
  void operator()(ZSTD_CCtx* ctx) const { ZSTD_freeCCtx(ctx); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* ctx) const { ZSTD_freeDCtx(ctx); }
};

// Reads up to `size` bytes at `offset`; fewer only at the end of the file.
ssize_t readAt(int fd, char* data, std::size_t size, off_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, data + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

int writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return ENOSPC;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

// The partial file goes unless it was renamed into place.
struct PartialFile {
  const std::string& path;
  bool kept = false;
  ~PartialFile() {
    if (!kept) ::unlink(path.c_str());
  }
};

CompressResult failed(int err) { return CompressResult{CompressOutcome::Failed, 0, 0, err}; }

// Writes the frames of `in` to `out`; 0 or an errno, -1 when stopped.
int writeFrames(int in, int out, CompressResult& result, const std::function<bool()>& shouldStop,
                const std::function<void(CompressStage)>& tell) {
  const std::unique_ptr<ZSTD_CCtx, CCtxFree> ctx(ZSTD_createCCtx());
  if (!ctx) return ENOMEM;
  ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_compressionLevel, kCompressionLevel);
  ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_checksumFlag, 1);
  ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_contentSizeFlag, 1);
  std::vector<char> input(kCompressedFrameInput);
  std::vector<char> output(ZSTD_compressBound(kCompressedFrameInput));
  // One frame at least: an empty archive is an empty frame, which zstdcat reads.
  ssize_t n = 0;
  do {
    if (shouldStop()) return -1;
    n = readAt(in, input.data(), input.size(), static_cast<off_t>(result.bytes));
    if (n < 0) return errno;
    // ZSTD_compress2 puts the content size in each frame's header.
    const std::size_t written =
        ZSTD_compress2(ctx.get(), output.data(), output.size(), input.data(), static_cast<std::size_t>(n));
    if (ZSTD_isError(written)) return EIO;
    if (const int err = writeAll(out, output.data(), written); err != 0) return err;
    result.bytes += static_cast<std::uint64_t>(n);
    result.compressed += written;
    tell(CompressStage::FrameWritten);
  } while (static_cast<std::size_t>(n) == input.size());
  return 0;
}

// The compressed file keeps the plain one's times: an archive's age is the
// time of its last byte, compressed or not.
int commitWithTimesOf(int out, const struct stat& plain) {
  const timespec times[2] = {plain.st_atim, plain.st_mtim};
  if (::futimens(out, times) != 0) return errno;
  if (::fsync(out) != 0) return errno;
  return 0;
}

}  // namespace

bool compressedHoldsExactly(const std::string& path, int plainFd) {
  const UniqueFd in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!in) return false;
  const std::unique_ptr<ZSTD_DCtx, DCtxFree> ctx(ZSTD_createDCtx());
  if (!ctx) return false;
  std::vector<char> packed(ZSTD_DStreamInSize());
  std::vector<char> unpacked(ZSTD_DStreamOutSize());
  std::vector<char> plain(unpacked.size());
  off_t plainOffset = 0;
  off_t packedOffset = 0;
  std::size_t pending = 1;  // nonzero: a frame is unfinished (or none began)
  for (;;) {
    const ssize_t n = readAt(in.get(), packed.data(), packed.size(), packedOffset);
    if (n < 0) return false;
    if (n == 0) break;
    packedOffset += n;
    ZSTD_inBuffer source{packed.data(), static_cast<std::size_t>(n), 0};
    while (source.pos < source.size) {
      ZSTD_outBuffer target{unpacked.data(), unpacked.size(), 0};
      pending = ZSTD_decompressStream(ctx.get(), &target, &source);
      if (ZSTD_isError(pending)) return false;
      if (target.pos == 0) continue;
      const ssize_t got = readAt(plainFd, plain.data(), target.pos, plainOffset);
      if (got != static_cast<ssize_t>(target.pos) ||
          std::memcmp(plain.data(), unpacked.data(), target.pos) != 0)
        return false;
      plainOffset += got;
    }
  }
  char extra = 0;
  return pending == 0 && readAt(plainFd, &extra, 1, plainOffset) == 0;
}

CompressResult compressArchiveFile(const std::string& plain, const std::string& compressed,
                                   const std::string& partial, const std::function<bool()>& shouldStop,
                                   const std::function<void(CompressStage)>& onStage) {
  const auto tell = [&onStage](CompressStage stage) {
    if (onStage) onStage(stage);
  };
  const UniqueFd in(::open(plain.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!in) return errno == ENOENT ? CompressResult{CompressOutcome::Gone} : failed(errno);
  struct stat about {};
  if (::fstat(in.get(), &about) != 0) return failed(errno);
  if (!S_ISREG(about.st_mode)) return failed(EINVAL);
  // A partial file left by a crash is no one's: it is made anew.
  ::unlink(partial.c_str());
  UniqueFd out(
      ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, about.st_mode & 0666));
  if (!out) return failed(errno);
  PartialFile guard{partial};
  tell(CompressStage::PartialMade);
  CompressResult result;
  if (const int err = writeFrames(in.get(), out.get(), result, shouldStop, tell); err != 0) {
    return err < 0 ? CompressResult{CompressOutcome::Stopped} : failed(err);
  }
  if (const int err = commitWithTimesOf(out.get(), about); err != 0) return failed(err);
  if (::close(out.release()) != 0) return failed(errno);
  tell(CompressStage::Committed);
  const int renamed = renameWithoutReplacing(partial, compressed);
  if (renamed == EEXIST) {
    // A crash came between an earlier rename and the removal of the plain
    // file: that compressed file is whole if it holds the same bytes.
    if (!compressedHoldsExactly(compressed, in.get())) return failed(EEXIST);
  } else if (renamed == ENOENT) {
    return CompressResult{CompressOutcome::Gone};
  } else if (renamed != 0) {
    return failed(renamed);
  } else {
    guard.kept = true;
  }
  tell(CompressStage::Renamed);
  if (const int err = syncDirectoryOf(compressed); err != 0) return failed(err);
  tell(CompressStage::DirectoryCommitted);
  if (::unlink(plain.c_str()) != 0) {
    const int err = errno;
    if (err != ENOENT) return failed(err);
    // Removed by the limits while it was compressed: its copy goes too.
    ::unlink(compressed.c_str());
    return CompressResult{CompressOutcome::Gone};
  }
  tell(CompressStage::PlainRemoved);
  result.outcome = CompressOutcome::Done;
  return result;
}

}  // namespace sorvel
