/*
 * Copies, compares and joins the program's byte strings. Copying and joining turn std::bad_alloc
 * into a raised error with a location of its own.
 */
#include "events/strings.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "events/error_locations.h"
#include "events/errors.h"

namespace sorvel {

void assignString(ByteString& target, std::string_view value) {
  try {
    target.assign(value.data(), value.size());
  } catch (const std::bad_alloc&) {
    raiseError(err::OutOfStringSpace, loc::AssignOutOfStorage);
  }
}

void assignString(ByteString& target, ByteString&& temporary) { target = std::move(temporary); }

int compareStrings(std::string_view a, std::string_view b) {
  std::size_t common = std::min(a.size(), b.size());
  // memcmp compares as unsigned char, which is what the program's strings need.
  int order = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
  if (order != 0) return order;
  if (a.size() == b.size()) return 0;
  // "ab" against "abc": the two common bytes are equal and 2 < 3, so the result is -1.
  return a.size() < b.size() ? -1 : 1;
}

ByteString joinStrings(std::string_view a, std::string_view b) {
  std::size_t length = a.size() + b.size();
  // Checked before any storage is asked for: 32,767 bytes plus none passes, plus one raises
  // StringTooLong.
  if (length > kMaxStringLength) raiseError(err::StringTooLong, loc::JoinTooLong);
  try {
    ByteString joined;
    // Reserved once, so neither append has to reallocate.
    joined.reserve(length);
    joined.append(a).append(b);
    return joined;
  } catch (const std::bad_alloc&) {
    raiseError(err::OutOfStringSpace, loc::JoinOutOfStorage);
  }
}

}  // namespace sorvel
