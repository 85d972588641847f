// Fuzz target for the line-mark decoder: a stream decodes the same however the
// reads cut it, and whatever the kernel's marking encodes comes back unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "cut_points.h"
#include "serial/line_marks.h"

namespace {

using sorvel::LineMarkDecoder;
using sorvel::ReceivedByte;

void check(bool condition) {
  if (!condition) std::abort();
}

std::vector<ReceivedByte> decodeInChunks(std::span<const std::uint8_t> raw,
                                         const std::vector<std::size_t>& cuts) {
  LineMarkDecoder decoder;
  std::vector<ReceivedByte> out;
  auto emit = [&](ReceivedByte b) { out.push_back(b); };
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    decoder.feed(raw.subspan(from, cut - from), emit);
    from = cut;
  }
  decoder.feed(raw.subspan(from), emit);
  return out;
}

// What the kernel queues for a byte with PARMRK set: a real 0xFF doubled, a
// byte with an error (a break is a marked 0) after \377 \0.
std::vector<std::uint8_t> markAsTheKernelDoes(const std::vector<ReceivedByte>& bytes) {
  std::vector<std::uint8_t> raw;
  for (const ReceivedByte& b : bytes) {
    if (b.lineError) {
      raw.insert(raw.end(), {0xFF, 0x00, b.value});
    } else if (b.value == 0xFF) {
      raw.insert(raw.end(), {0xFF, 0xFF});
    } else {
      raw.push_back(b.value);
    }
  }
  return raw;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);

  const std::vector<std::size_t> cuts = sorvel::fuzzing::cutPointsFrom(data, size);
  check(decodeInChunks(input, cuts) == decodeInChunks(input, {}));

  // The input as (flag, value) pairs: encoded, cut, decoded, unchanged.
  std::vector<ReceivedByte> bytes;
  for (std::size_t i = 0; i + 1 < size; i += 2)
    bytes.push_back(ReceivedByte{data[i + 1], (data[i] & 1) != 0});
  std::vector<std::uint8_t> raw = markAsTheKernelDoes(bytes);
  std::vector<std::size_t> rawCuts;
  for (std::size_t cut : cuts) {
    if (cut <= raw.size()) rawCuts.push_back(cut);
  }
  check(decodeInChunks(raw, rawCuts) == bytes);
  return 0;
}
