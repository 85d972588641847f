/*
 * Checks the table that turns each CP437 byte into the bytes sent to a terminal of a given
 * codeset, and the UTF-8 encoder. The UTF-8 table is tested three ways: against hand-picked
 * glyphs, against the code point list by decoding each glyph back, and against the system's iconv
 * where that knows the charset. The remaining tests cover how codeset names are chosen and what a
 * charset lacking a glyph shows, which is "?". Throughout, a glyph must be non-empty and free of
 * control bytes, since those would act on the terminal instead of showing.
 */
#include "console/cp437.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <set>
#include <string>

namespace sorvel {
namespace {

// Decodes one UTF-8 sequence that must fill `bytes` exactly; -1 when it does not.
long decodeSingleUtf8(std::string_view bytes) {
  if (bytes.empty()) return -1;
  auto lead = static_cast<unsigned char>(bytes[0]);
  // The lead byte gives the length: 0xC3 means 2 and 0xE2 means 3. A continuation byte, 0x80 to
  // 0xBF, cannot lead and gives 0, which is refused below.
  std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || length != bytes.size()) return -1;
  // The mask keeps the payload bits of the lead: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four. For "\xC3\xA4" the lead leaves 3, and the loop makes (3 << 6) | 0x24 = 0xE4, which is
  // "ä".
  long point = length == 1 ? lead : lead & (0x3F >> (length - 1));
  for (std::size_t i = 1; i < length; ++i) {
    auto next = static_cast<unsigned char>(bytes[i]);
    if ((next & 0xC0) != 0x80) return -1;
    point = (point << 6) | (next & 0x3F);
  }
  return point;
}

// Besides the codes below 0x20 this covers DEL and the range 0x80 to 0x9F, which are controls in
// Unicode as well.
bool isControl(long codePoint) { return codePoint < 0x20 || (codePoint >= 0x7F && codePoint < 0xA0); }

TEST(CharsetTable, Utf8GlyphsOfTheProgramsTexts) {
  CharsetTable table = CharsetTable::forLocale("UTF-8");
  struct GlyphCase {
    std::uint8_t byte;
    std::string_view shown;
  };
  for (auto c :
       {GlyphCase{0x84, "ä"}, GlyphCase{0x8E, "Ä"}, GlyphCase{0x94, "ö"}, GlyphCase{'A', "A"},
        GlyphCase{' ', " "}, GlyphCase{0x00, " "}, GlyphCase{0x01, "☺"}, GlyphCase{0x07, "•"},
        GlyphCase{0x0D, "♪"}, GlyphCase{0x1B, "←"}, GlyphCase{0x7F, "⌂"}, GlyphCase{0xB3, "│"},
        GlyphCase{0xC9, "╔"}, GlyphCase{0xDB, "█"}, GlyphCase{0xE1, "ß"}, GlyphCase{0xFF, "\u00A0"}}) {
    EXPECT_EQ(table.glyph(c.byte), c.shown) << "byte " << int(c.byte);
  }
}

TEST(CharsetTable, EveryUtf8GlyphIsOneDistinctPrintableCharacter) {
  CharsetTable table = CharsetTable::forLocale("UTF-8");
  std::set<long> seen;
  for (int byte = 0; byte < 256; ++byte) {
    long point = decodeSingleUtf8(table.glyph(static_cast<std::uint8_t>(byte)));
    // A failed decode gives -1, so the test stops here rather than comparing a meaningless code
    // point.
    ASSERT_GE(point, 0) << "byte " << byte;
    EXPECT_FALSE(isControl(point)) << "byte " << byte;
    EXPECT_EQ(point, static_cast<long>(kCp437CodePoints[byte])) << "byte " << byte;
    if (byte != 0) seen.insert(point);  // 0 shows as a blank, like the space
  }
  EXPECT_EQ(seen.size(), 255u);  // a mistyped entry would show two bytes alike
}

TEST(CharsetTable, UpperHalfAgreesWithTheSystemsOwnCp437Converter) {
  iconv_t cd = iconv_open("UTF-8", "IBM437");
  // NOLINTNEXTLINE(performance-no-int-to-ptr): iconv_open's failure value
  if (cd == reinterpret_cast<iconv_t>(-1)) GTEST_SKIP() << "no IBM437 converter on this system";
  CharsetTable table = CharsetTable::forLocale("UTF-8");
  // The lower half is left out because the converter maps bytes below 0x20 to control codes, while
  // the table draws them as glyphs such as "☺".
  for (int byte = 0x80; byte < 0x100; ++byte) {
    char in = static_cast<char>(byte);
    char out[8];
    // iconv advances both pointers and lowers both counts, so they are set afresh for each byte,
    // and outp - out is then the length of the glyph.
    char* inp = &in;
    char* outp = out;
    std::size_t inLeft = 1;
    std::size_t outLeft = sizeof out;
    ASSERT_NE(iconv(cd, &inp, &inLeft, &outp, &outLeft), static_cast<std::size_t>(-1));
    EXPECT_EQ(table.glyph(static_cast<std::uint8_t>(byte)), std::string_view(out, outp - out))
        << "byte " << byte;
  }
  iconv_close(cd);
}

TEST(CharsetTable, CodesetsDrawnAsUtf8) {
  // The cast gives the list one element type; a bare nullptr beside string literals would not
  // deduce. Null, empty and plain ASCII names get the UTF-8 table too.
  for (const char* codeset :
       {static_cast<const char*>(nullptr), "", "ANSI_X3.4-1968", "C", "POSIX", "utf-8", "UTF8", "utf8"}) {
    EXPECT_EQ(CharsetTable::forLocale(codeset).glyph(0x84), "ä") << (codeset ? codeset : "(null)");
  }
}

TEST(CharsetTable, EightBitCharsetShowsWhatItHasAndQuestionMarksTheRest) {
  CharsetTable table = CharsetTable::forLocale("ISO-8859-1");
  EXPECT_EQ(table.glyph(0x84), "\xE4");
  EXPECT_EQ(table.glyph(0x8E), "\xC4");
  EXPECT_EQ(table.glyph('z'), "z");
  EXPECT_EQ(table.glyph(0xB3), "?");  // box drawing
  EXPECT_EQ(table.glyph(0x01), "?");  // smiling face
  EXPECT_EQ(table.glyph(0xFF), "\xA0");
}

TEST(CharsetTable, NoGlyphCarriesAControlByteInAnyCharset) {
  // ISO-2022-JP shifts with ESC sequences: a glyph needing them must become "?".
  for (const char* codeset : {"UTF-8", "ISO-8859-1", "ISO-2022-JP", "KOI8-R", "NO-SUCH-CHARSET"}) {
    CharsetTable table = CharsetTable::forLocale(codeset);
    for (int byte = 0; byte < 256; ++byte) {
      std::string_view glyph = table.glyph(static_cast<std::uint8_t>(byte));
      ASSERT_FALSE(glyph.empty()) << codeset << " byte " << byte;
      for (char c : glyph) {
        // The cast matters where char is signed: 0xE4 would be negative and fail the comparison.
        // Bytes 0x80 to 0x9F are let through because UTF-8 uses them as continuation bytes, as in
        // "☺", which is E2 98 BA.
        auto b = static_cast<unsigned char>(c);
        EXPECT_TRUE(b >= 0x20 && b != 0x7F) << codeset << " byte " << byte;
      }
    }
  }
  EXPECT_EQ(CharsetTable::forLocale("ISO-2022-JP").glyph(0xE0), "?");
}

TEST(CharsetTable, UnknownCharsetKeepsAsciiOnly) {
  CharsetTable table = CharsetTable::forLocale("NO-SUCH-CHARSET");
  EXPECT_EQ(table.glyph('K'), "K");
  EXPECT_EQ(table.glyph(0x84), "?");
  // Byte 0x7F is below 0x80 but stands for "⌂", which ASCII lacks. What counts is the character,
  // not the byte value.
  EXPECT_EQ(table.glyph(0x7F), "?");
}

// One code point for each length from one to four bytes. CP437 has no character that needs four,
// so the table tests never reach that branch.
TEST(Utf8Encode, EachLengthClass) {
  EXPECT_EQ(utf8Encode(U'A'), "A");
  EXPECT_EQ(utf8Encode(U'\u00E4'), "\xC3\xA4");
  EXPECT_EQ(utf8Encode(U'\u2302'), "\xE2\x8C\x82");
  EXPECT_EQ(utf8Encode(U'\U0001F600'), "\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace sorvel
