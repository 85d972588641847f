#pragma once
// Makes zstd files for the tests the way the capture program writes them:
// independent frames of at most `frameSize` bytes of input, each with its
// content size in its header (or, for a file from a streaming writer,
// without it).

#include <zstd.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace sorvel::show::testing {

inline std::string zstdFrame(std::string_view input, bool sizeInHeader = true, int level = 3) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, sizeInHeader ? 1 : 0);
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
  std::string out(ZSTD_compressBound(input.size()), '\0');
  std::size_t written = 0;
  if (sizeInHeader) {
    written = ZSTD_compress2(context, out.data(), out.size(), input.data(), input.size());
  } else {
    // A streaming writer does not know the size when the header is written.
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    ZSTD_outBuffer dst{out.data(), out.size(), 0};
    std::size_t left = 0;
    do {
      left = ZSTD_compressStream2(context, &dst, &in, ZSTD_e_end);
    } while (left != 0 && !ZSTD_isError(left));
    written = ZSTD_isError(left) ? left : dst.pos;
  }
  ZSTD_freeCCtx(context);
  if (ZSTD_isError(written)) throw std::runtime_error(ZSTD_getErrorName(written));
  out.resize(written);
  return out;
}

inline std::string zstdFrames(std::string_view input, std::size_t frameSize, bool sizeInHeader = true) {
  std::string out;
  for (std::size_t at = 0; at < input.size(); at += frameSize)
    out += zstdFrame(input.substr(at, frameSize), sizeInHeader);
  return out;
}

// A skippable frame (magic 0x184D2A50, little-endian size, payload).
inline std::string skippableFrame(std::string_view payload) {
  std::string out = "\x50\x2A\x4D\x18";
  for (int i = 0; i < 4; ++i) out += static_cast<char>((payload.size() >> (8 * i)) & 0xFF);
  return out + std::string(payload);
}

}  // namespace sorvel::show::testing
