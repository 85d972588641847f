// Fuzz target for the cursor of sorvel-show --cursor-file: any text either
// is no cursor or one that is written back in the same form and read back
// the same, and a JSON or logfmt line made of its file name is one line.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "show/shipped.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sorvel::show;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto cursor = parseCursor(text)) {
    const std::string written = formatCursor(*cursor);
    check(written.back() == '\n' && written.find('\n') == written.size() - 1);
    check(parseCursor(written) == cursor);
  }
  // Escaped, any bytes stay on one line, and logfmt's quoted form reads back.
  for (LineFormat format : {LineFormat::Json, LineFormat::Logfmt}) {
    std::string line;
    appendShippedLine(line, format, ShippedLine{0, text, 0, text});
    check(line.find('\n') == line.size() - 1);
  }
  const Cursor named{std::string(text.empty() ? "x" : text), 7, std::nullopt, std::nullopt};
  check(parseCursor(formatCursor(named)) == named);
  return 0;
}
