// zstd and RE2 as pkg-config found them for this build's target (the host,
// or an ARM board in a cross build, run under qemu-user): a round trip
// through zstd and a match of RE2, so a build that found the host's copies
// for the target fails to link or to run here, not on the board.

#include <re2/re2.h>
#include <zstd.h>

#include <cstdio>
#include <string>
#include <vector>

int main() {
  const std::string text = "U-Boot 2024.01 U-Boot 2024.01 U-Boot 2024.01";
  std::vector<char> packed(ZSTD_compressBound(text.size()));
  const std::size_t size = ZSTD_compress(packed.data(), packed.size(), text.data(), text.size(), 3);
  if (ZSTD_isError(size) != 0U) {
    std::fprintf(stderr, "zstd: %s\n", ZSTD_getErrorName(size));
    return 1;
  }
  std::string back(text.size(), '\0');
  const std::size_t got = ZSTD_decompress(back.data(), back.size(), packed.data(), size);
  if (ZSTD_isError(got) != 0U || back != text) {
    std::fprintf(stderr, "zstd: the round trip changed the text\n");
    return 1;
  }
  if (!RE2::FullMatch(back, "(U-Boot [0-9.]+ ?)+")) {
    std::fprintf(stderr, "re2: the pattern did not match\n");
    return 1;
  }
  std::printf("zstd %s and RE2 work for this target\n", ZSTD_versionString());
  return 0;
}
