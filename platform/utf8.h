#pragma once
// The length of the valid UTF-8 sequence at the start of a text: the
// journal's logfmt and sorvel-show's JSON and logfmt lines pass valid
// sequences as they are and escape every other byte, so both programs must
// agree on what is valid.

#include <cstddef>
#include <string_view>

namespace sorvel {

// The length of the valid UTF-8 sequence at the start of `text` (not
// empty), 0 when its first byte starts none (a stray continuation byte, an
// overlong form, a surrogate, past U+10FFFF, a sequence cut short).
inline std::size_t utf8SequenceLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  struct Lead {
    unsigned char first, last;  // the lead bytes of this row
    std::size_t length;
    unsigned char secondLow, secondHigh;  // the second byte's range
  };
  static constexpr Lead kLeads[] = {
      {0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF}, {0xE1, 0xEC, 3, 0x80, 0xBF},
      {0xED, 0xED, 3, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x80, 0xBF}, {0xF0, 0xF0, 4, 0x90, 0xBF},
      {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F},
  };
  for (const Lead& row : kLeads) {
    if (lead < row.first || lead > row.last) continue;
    if (text.size() < row.length) return 0;
    if (byte(1) < row.secondLow || byte(1) > row.secondHigh) return 0;
    for (std::size_t i = 2; i < row.length; ++i) {
      if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return row.length;
  }
  return 0;
}

}  // namespace sorvel
