#pragma once
// For the fuzz harnesses of stream decoders: where to cut an input into the
// pieces a read might give, taken from the input itself so the fuzzer steers it.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sorvel::fuzzing {

// Up to 16 cut points in order, each 0 to 7 bytes after the last.
inline std::vector<std::size_t> cutPointsFrom(const std::uint8_t* data, std::size_t size) {
  std::vector<std::size_t> cuts;
  std::size_t at = 0;
  for (std::size_t i = 0; i < size && i < 16; ++i) {
    at += data[i] % 8;
    if (at > size) break;
    cuts.push_back(at);
  }
  return cuts;
}

}  // namespace sorvel::fuzzing
