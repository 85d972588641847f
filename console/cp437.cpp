#include "console/cp437.h"

#include <iconv.h>
#include <langinfo.h>

#include <algorithm>
#include <cstring>

namespace sorvel {

// clang-format off
const std::array<char32_t, 256> kCp437CodePoints = {
    // 0x00..0x1F: the PC's graphic glyphs for the control codes (0 shows blank).
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
    // 0x20..0x7E: ASCII; 0x7F: the house glyph.
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302,
    // 0x80..0xAF: accented letters, currency, punctuation.
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    // 0xB0..0xDF: shades and box drawing.
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    // 0xE0..0xFF: Greek letters and mathematics; 0xFF is a no-break space.
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};
// clang-format on

std::string utf8Encode(char32_t codePoint) {
  std::string out;
  auto put = [&out](char32_t bits) { out.push_back(static_cast<char>(bits)); };
  if (codePoint < 0x80) {
    put(codePoint);
  } else if (codePoint < 0x800) {
    put(0xC0 | (codePoint >> 6));
    put(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    put(0xE0 | (codePoint >> 12));
    put(0x80 | ((codePoint >> 6) & 0x3F));
    put(0x80 | (codePoint & 0x3F));
  } else {
    put(0xF0 | (codePoint >> 18));
    put(0x80 | ((codePoint >> 12) & 0x3F));
    put(0x80 | ((codePoint >> 6) & 0x3F));
    put(0x80 | (codePoint & 0x3F));
  }
  return out;
}

namespace {

constexpr std::string_view kUnshowable = "?";

// Codeset names that this program draws as UTF-8.  The C and POSIX locales
// report ASCII, but every terminal the program meets today takes UTF-8, and
// ASCII alone could not show "ä" and "Ä" of the program's own texts.
constexpr std::array<std::string_view, 6> kUtf8Codesets = {
    "UTF-8", "UTF8", "ANSI_X3.4-1968", "C", "POSIX", "",
};

bool sameNameIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

bool drawnAsUtf8(const char* codeset) {
  if (codeset == nullptr) return true;
  std::string_view name(codeset);
  return std::any_of(kUtf8Codesets.begin(), kUtf8Codesets.end(),
                     [name](std::string_view known) { return sameNameIgnoringCase(name, known); });
}

// A terminal that took one of these bytes as a control would move its cursor,
// scroll or start a sequence: such a glyph is drawn as "?" instead.
bool hasControlByte(std::string_view bytes) {
  return std::any_of(bytes.begin(), bytes.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

// One iconv descriptor from UTF-8 to the terminal's charset, closed on every way out.
class Converter {
 public:
  explicit Converter(const char* codeset) : cd_(::iconv_open(codeset, "UTF-8")) {}
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  ~Converter() {
    if (valid()) ::iconv_close(cd_);
  }
  // iconv_open's documented failure value.
  bool valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }  // NOLINT(performance-no-int-to-ptr)

  // The glyph in the target charset, or "" when the charset lacks it.
  std::string convert(const std::string& utf8) {
    ::iconv(cd_, nullptr, nullptr, nullptr, nullptr);  // initial shift state
    char buffer[32];
    char* in = const_cast<char*>(utf8.data());
    std::size_t inLeft = utf8.size();
    char* out = buffer;
    std::size_t outLeft = sizeof buffer;
    if (::iconv(cd_, &in, &inLeft, &out, &outLeft) == static_cast<std::size_t>(-1) || inLeft != 0) return {};
    // A stateful charset must end each glyph in its initial state, since cells
    // are drawn in any order.
    if (::iconv(cd_, nullptr, nullptr, &out, &outLeft) == static_cast<std::size_t>(-1)) return {};
    return std::string(buffer, out);
  }

 private:
  iconv_t cd_;
};

}  // namespace

void CharsetTable::add(std::uint8_t byte, std::string_view encoded) {
  if (encoded.empty() || hasControlByte(encoded)) encoded = kUnshowable;
  entries_[byte] =
      Entry{static_cast<std::uint16_t>(bytes_.size()), static_cast<std::uint16_t>(encoded.size())};
  bytes_.append(encoded);
}

CharsetTable CharsetTable::forLocale(const char* codeset) {
  CharsetTable table;
  table.bytes_.reserve(std::size_t{3} * 256);
  if (drawnAsUtf8(codeset)) {
    for (int byte = 0; byte < 256; ++byte)
      table.add(static_cast<std::uint8_t>(byte), utf8Encode(kCp437CodePoints[byte]));
    return table;
  }
  Converter converter(codeset);
  for (int byte = 0; byte < 256; ++byte) {
    std::string utf8 = utf8Encode(kCp437CodePoints[byte]);
    // Without a converter only ASCII can be trusted to show as itself.
    std::string encoded =
        converter.valid() ? converter.convert(utf8) : (utf8.size() == 1 ? utf8 : std::string());
    table.add(static_cast<std::uint8_t>(byte), encoded);
  }
  return table;
}

CharsetTable CharsetTable::forCurrentLocale() { return forLocale(::nl_langinfo(CODESET)); }

}  // namespace sorvel
