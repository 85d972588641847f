/*
 * Serves offset reads by copying from memory, cut short at the string's end.
 */
#include "show/byte_source.h"

#include <cstring>

namespace sorvel::show {

ssize_t StringSource::readAt(void* data, std::size_t count, std::uint64_t offset) {
  // Past the end, the unsigned subtraction below would wrap.
  if (offset >= text_.size()) return 0;
  const std::size_t taken = std::min<std::uint64_t>(count, text_.size() - offset);
  std::memcpy(data, text_.data() + offset, taken);
  return static_cast<ssize_t>(taken);
}

}  // namespace sorvel::show
