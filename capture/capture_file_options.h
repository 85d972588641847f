#pragma once
// What the command line asks of the capture file beyond its bytes: a timing
// file beside it, rotation, and how many archives stay.

#include <cstddef>
#include <optional>

#include "capture/rotation.h"

namespace sorvel {

struct CaptureFileOptions {
  bool timing = false;                     // --timing: NAME.timing beside NAME
  std::optional<RotationRule> rotation{};  // --rotate
  std::optional<std::size_t> keep{};       // --keep: archives left after a rotation
};

}  // namespace sorvel
