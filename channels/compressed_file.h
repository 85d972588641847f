#pragma once
// Compresses one closed archive into a standard zstd file made of
// independent frames of at most 1 MiB of input each, every frame with its
// content size in its header, so a reader can seek by frame and zstdcat reads
// the whole.  Crash-safe: the frames go to a hidden partial name, are
// committed, renamed without replacing, the directory committed, and only
// then is the plain file removed.

#include <cstdint>
#include <functional>
#include <string>

namespace sorvel {

// Input bytes per frame: a reader holds at most one frame's worth.
inline constexpr std::size_t kCompressedFrameInput = std::size_t{1} << 20;

enum class CompressOutcome {
  Done,     // `compressed` holds the bytes, `plain` is gone
  Gone,     // the plain file went away meanwhile (removed by --keep*): nothing left behind
  Stopped,  // `shouldStop` said so: the partial file is removed, the plain one stays
  Failed,   // `error` is the errno; the plain file stays
};

struct CompressResult {
  CompressOutcome outcome = CompressOutcome::Failed;
  std::uint64_t bytes = 0;       // the plain file's
  std::uint64_t compressed = 0;  // the zstd file's
  int error = 0;
};

// The points of a compression after which a crash leaves a different state
// on disk; `onStage` is told each (tests stop the process there).
enum class CompressStage { PartialMade, FrameWritten, Committed, Renamed, DirectoryCommitted, PlainRemoved };

// `plain` into `compressed` (its partial name beside it), checking
// `shouldStop` between frames.  A compressed file already there (a crash
// between its rename and the plain file's removal) is taken only when it
// holds exactly the plain bytes.
CompressResult compressArchiveFile(const std::string& plain, const std::string& compressed,
                                   const std::string& partial, const std::function<bool()>& shouldStop,
                                   const std::function<void(CompressStage)>& onStage = {});

// True when the zstd file at `path` is complete and decompresses to exactly
// the bytes of `plainFd` (read with pread from its start); bounded memory.
bool compressedHoldsExactly(const std::string& path, int plainFd);

}  // namespace sorvel
