#pragma once
// What the command line asks of the capture file beyond its bytes: a timing
// file beside it, rotation, compression of the archives and which stay, the
// marks its lines are matched against and the marks that start a new file.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture/marks.h"
#include "capture/rotation.h"

namespace sorvel {

struct CaptureFileOptions {
  bool timing = false;                            // --timing: NAME.timing beside NAME
  std::optional<RotationRule> rotation{};         // --rotate
  std::optional<std::size_t> keep{};              // --keep: archives left after a rotation
  std::optional<std::uint64_t> keepSize{};        // --keep-size: their bytes on disk together
  std::optional<std::chrono::seconds> keepAge{};  // --keep-age: since an archive's last byte
  bool compress = false;                          // --compress: archives become ARCHIVE.zst
  std::vector<MarkDefinition> marks{};            // --mark NAME=REGEX, in the order given
  std::vector<std::string> rotateOn{};            // --rotate-on NAME: each names one of marks

  RetentionRule retention() const { return RetentionRule{keep, keepSize, keepAge}; }
};

}  // namespace sorvel
