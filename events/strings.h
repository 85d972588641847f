#pragma once
// The program's string values: byte strings of 0..32,767 bytes, owned by the
// variable that holds them.  Failures are raised, never returned.

#include <cstddef>
#include <string>
#include <string_view>

namespace sorvel {

using ByteString = std::string;  // bytes, not text: any value 0..255
inline constexpr std::size_t kMaxStringLength = 32767;

// The target gets a copy of its own (14 when storage is exhausted).
void assignString(ByteString& target, std::string_view value);
// A temporary result (a join, an answer) is taken over without a copy.
void assignString(ByteString& target, ByteString&& temporary);
// Unsigned bytes from the first on; when all compared bytes are equal the
// shorter string is the lesser.  Returns <0, 0 or >0.
int compareStrings(std::string_view a, std::string_view b);
// a followed by b: 15 when the result would be 32,768 bytes or longer, 14 when
// storage is exhausted.
ByteString joinStrings(std::string_view a, std::string_view b);

}  // namespace sorvel
