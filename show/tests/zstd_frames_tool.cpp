// For the end-to-end tests and the benchmark: compresses a file into
// independent zstd frames as the capture program does.
//   show_zstd_frames INPUT OUTPUT [FRAME_BYTES]   (default 1 MiB)

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "show/tests/zstd_fixture.h"

int main(int argc, char* argv[]) try {
  if (argc < 3) {
    std::cerr << "usage: show_zstd_frames INPUT OUTPUT [FRAME_BYTES]\n";
    return 2;
  }
  const std::size_t frameSize = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1 << 20;
  std::ifstream input(argv[1], std::ios::binary);
  std::ofstream output(argv[2], std::ios::binary);
  if (!input || !output || frameSize == 0) return 1;
  std::string chunk(frameSize, '\0');
  while (input.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || input.gcount() > 0) {
    const std::string frame = sorvel::show::testing::zstdFrame(
        std::string_view(chunk.data(), static_cast<std::size_t>(input.gcount())));
    output.write(frame.data(), static_cast<std::streamsize>(frame.size()));
  }
  return output.good() ? 0 : 1;
} catch (const std::exception& e) {
  std::cerr << "show_zstd_frames: " << e.what() << "\n";
  return 1;
}
