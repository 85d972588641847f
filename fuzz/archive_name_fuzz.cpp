// Fuzz target for the names of archives: a directory entry is taken for an
// archive's file only when the name the program makes for that file is
// exactly the entry (so no two entries are one archive's file, and a name
// with an impossible date is no one's), a partial name gives back the name
// it was made from, and the limits' values parse within their bounds.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "capture/rotation.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sorvel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto file = parseArchiveFile("run.bin", text)) {
    check(archivePartName("run.bin", *file) == text);
    check(file->archive.sequence >= 1);
    check(archiveFileName("run.bin", file->archive).size() <= text.size());
  }
  if (const auto archive = parseArchiveName("run.bin", text))
    check(archiveFileName("run.bin", *archive) == text);
  if (!text.empty()) check(compressedNameOfPartial(partialNameOf(text)) == std::string(text));
  if (const auto age = parseAge(text)) check(age->count() >= 1 && age->count() <= 100LL * 366 * 86400);
  if (const auto bytes = parseByteSize(text)) check(*bytes >= 1 && *bytes <= (std::uint64_t{1} << 63));
  return 0;
}
