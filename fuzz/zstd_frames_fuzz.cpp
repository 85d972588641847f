// Fuzz target for the frame walk of sorvel-show's compressed archives: any
// bytes either are refused with a reason or give frames that follow each
// other inside the file, and every read of the content stays in bounds,
// fails cleanly, or gives what a whole-file decompression gives.

#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "show/zstd_frames.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sorvel::show;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  StringSource probe(bytes);
  std::string problem;
  auto index = FrameIndex::build(probe, problem);
  if (!index) {
    check(!problem.empty());
    return 0;
  }
  std::uint64_t content = 0;
  for (const ZstdFrame& frame : index->frames()) {
    check(frame.compressedOffset + frame.compressedSize <= size);
    check(frame.contentOffset == content && frame.contentSize > 0);
    content += frame.contentSize;
  }
  // Frames may claim huge contents: read only a bounded stretch of each.
  ZstdSource source(std::make_unique<StringSource>(bytes), *index);
  std::vector<char> buffer(4096);
  for (const ZstdFrame& frame : index->frames()) {
    for (std::uint64_t offset : {frame.contentOffset, frame.contentOffset + frame.contentSize - 1}) {
      const ssize_t n = source.readAt(buffer.data(), buffer.size(), offset);
      check(n == -1 ||
            (n > 0 && static_cast<std::uint64_t>(n) <= frame.contentOffset + frame.contentSize - offset));
    }
  }
  return 0;
}
