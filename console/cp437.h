#pragma once
// The screen's cells hold code page 437 bytes; the terminal speaks the locale's
// charset.  CharsetTable translates all 256 glyphs once at start, so drawing a
// cell is a table look-up and no byte ever reaches the terminal as a control.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace sorvel {

// The Unicode code point that each code page 437 byte shows as on the PC's
// screen (bytes 0..31 and 127 are the glyphs of its character ROM).
extern const std::array<char32_t, 256> kCp437CodePoints;

class CharsetTable {
 public:
  // A table for the terminal's charset as nl_langinfo(CODESET) names it.
  // nullptr, "", "ANSI_X3.4-1968" (the C/POSIX locale), "C" and "POSIX" mean
  // UTF-8.  Other charsets are converted with iconv; a glyph the charset
  // cannot show, or that would come out with a control byte, becomes "?".
  static CharsetTable forLocale(const char* codeset);
  // forLocale with the codeset of the current LC_CTYPE (after setlocale).
  static CharsetTable forCurrentLocale();

  // The bytes to send for the code page 437 byte; never empty.
  std::string_view glyph(std::uint8_t byte) const {
    const Entry& e = entries_[byte];
    return std::string_view(bytes_.data() + e.offset, e.length);
  }

 private:
  struct Entry {
    std::uint16_t offset = 0;
    std::uint16_t length = 0;
  };
  CharsetTable() = default;
  void add(std::uint8_t byte, std::string_view encoded);

  std::string bytes_;  // every glyph back to back
  std::array<Entry, 256> entries_{};
};

// The UTF-8 encoding of one code point (at most four bytes).
std::string utf8Encode(char32_t codePoint);

}  // namespace sorvel
