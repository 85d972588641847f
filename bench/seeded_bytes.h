#pragma once
// Seeded, reproducible bytes (splitmix64: fast, and good enough to exercise
// every byte value in every position), for the benchmarks' feeders and the
// check of what they fed.

#include <cstddef>
#include <cstdint>

namespace sorvel::bench {

class SeededBytes {
 public:
  explicit SeededBytes(std::uint64_t seed) : state_(seed) {}
  void fill(std::uint8_t* out, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      if (left_ == 0) {
        word_ = nextWord();
        left_ = 8;
      }
      out[i] = static_cast<std::uint8_t>(word_);
      word_ >>= 8;
      --left_;
    }
  }

 private:
  std::uint64_t nextWord() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  std::uint64_t state_;
  std::uint64_t word_ = 0;
  int left_ = 0;
};

}  // namespace sorvel::bench
