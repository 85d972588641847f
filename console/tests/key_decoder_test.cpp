/*
 * Feeds terminal byte sequences to the key decoder and compares the keys it appends to a list.
 * Most cases sit in one table, which is run whole, byte by byte, cut at each position and finally
 * joined into one stream, because a read from a terminal may end anywhere in a sequence. The
 * decoder therefore keeps its state between feeds, and a fresh decoder is built for each run.
 * Where bytes stop in mid-sequence, awaitingTimeout turns true and a call to timeout settles what
 * they meant. The terminal flavour, fixed when the decoder is built, decides what CSI 23 means.
 */
#include "console/key_decoder.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "console/tests/key_names.h"

namespace sorvel {

// The test framework finds this by looking in Key's own namespace, and that lookup does not reach
// into an unnamed one, so it has to stand before the unnamed namespace opens.
void PrintTo(const Key& key, std::ostream* os) {
  // The kind's numeric value is the index, so the names must keep the order of KeyKind, and a kind
  // added there needs a name here or the lookup runs past the end.
  constexpr const char* kNames[] = {"Character", "Enter", "Backspace", "LeftArrow",
                                    "Escape",    "F1",    "Break",     "Ignored"};
  *os << kNames[static_cast<int>(key.kind)] << "(" << static_cast<int>(key.character) << ")";
}

namespace {

using namespace testing;  // the keys by name
using TF = TerminalFlavour;

// What a recognised but unused sequence yields: one Ignored key however many bytes it had. It
// equals control(0), so a NUL byte and a swallowed sequence look alike in the expected lists.
constexpr Key kSwallowed{KeyKind::Ignored, 0};

// An unused control byte keeps its value in the key, unlike a swallowed sequence: Tab gives
// Ignored with 9.
constexpr Key control(std::uint8_t byte) { return Key{KeyKind::Ignored, byte}; }

Keys decodeWhole(std::string_view bytes, TF flavour) {
  KeyDecoder decoder(flavour);
  Keys keys;
  decoder.feed(bytes, keys);
  return keys;
}

// One decoder takes both parts, so a sequence cut in two is completed only if its state outlives
// the first feed. The position may equal the size, which leaves the second part empty, but must
// not exceed it, or substr throws.
Keys decodeSplit(std::string_view bytes, std::size_t at, TF flavour) {
  KeyDecoder decoder(flavour);
  Keys keys;
  decoder.feed(bytes.substr(0, at), keys);
  decoder.feed(bytes.substr(at), keys);
  return keys;
}

Keys decodeByteByByte(std::string_view bytes, TF flavour) {
  KeyDecoder decoder(flavour);
  Keys keys;
  // The cast turns a negative char into its byte value, 0xC3 for instance, and selects the
  // overload that takes a single byte.
  for (char c : bytes) decoder.feed(static_cast<std::uint8_t>(c), keys);
  return keys;
}

// The bytes are a std::string rather than a C string because one case holds a NUL, which would
// otherwise end it early.
struct DecodeCase {
  const char* what;
  std::string bytes;
  TF flavour;
  Keys expected;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.what; }

// "CR LF is one Enter" -> "CR_LF_is_one_Enter", so each case is named in the test list.
template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  // A run of other characters becomes one underscore, and none is put at the start: "Shift-F1 as
  // CSI 1;2 P" gives "Shift_F1_as_CSI_1_2_P". Names must be unique within the suite, so two cases
  // may not differ in punctuation alone.
  std::string name;
  for (const char* c = info.param.what; *c != '\0'; ++c) {
    // Plain range tests do not depend on the locale and are defined for negative char values,
    // which isalnum is not.
    const bool alnum = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9');
    if (alnum)
      name += *c;
    else if (!name.empty() && name.back() != '_')
      name += '_';
  }
  return name;
}

// A row has to end with its sequence complete, because the joined run puts an 'x' after it that
// would otherwise become part of the sequence. The huge parameter 4294967307 is 2^32 + 11, which a
// 32-bit counter would wrap to 11 and so take for F1. An X10 mouse report is CSI M and three raw
// bytes, so in "\x1b[M !!a" the 'a' is typing. The Alt-a literal is in two pieces because "\x1ba"
// would read as a single hex escape.
const std::vector<DecodeCase> kDecodeCases = {
    // F1 in the forms terminals send it, with and without modifiers.
    {"F1 as SS3", "\x1bOP", TF::Standard, {kF1}},
    {"Shift-F1 as SS3 with a modifier", "\x1bO2P", TF::Standard, {kF1}},
    {"F1 as CSI P", "\x1b[P", TF::Standard, {kF1}},
    {"Shift-F1 as CSI 1;2 P", "\x1b[1;2P", TF::Standard, {kF1}},
    {"Ctrl-F1 as CSI 1;5 P", "\x1b[1;5P", TF::Standard, {kF1}},
    {"F1 as CSI 11 ~", "\x1b[11~", TF::Standard, {kF1}},
    {"F1 with leading zeros", "\x1b[0011~", TF::Standard, {kF1}},
    {"Ctrl-F1 as CSI 11;5 ~", "\x1b[11;5~", TF::Standard, {kF1}},
    {"F1 on the Linux console", "\x1b[[A", TF::ShiftF1IsCsi23, {kF1}},
    {"F2 on the Linux console", "\x1b[[B", TF::ShiftF1IsCsi23, {kSwallowed}},
    {"rxvt Ctrl-F1", "\x1b[11^", TF::ShiftF1IsCsi23, {kF1}},
    {"rxvt Shift form", "\x1b[11$", TF::ShiftF1IsCsi23, {kF1}},
    {"rxvt Ctrl-Shift form", "\x1b[11@", TF::ShiftF1IsCsi23, {kF1}},
    {"Alt-F1 as ESC + SS3", "\x1b\x1bOP", TF::Standard, {kF1}},
    {"Alt-F1 as ESC + CSI 11 ~", "\x1b\x1b[11~", TF::Standard, {kF1}},
    {"Alt-F1 as CSI 1;3 P", "\x1b[1;3P", TF::Standard, {kF1}},
    {"CSI 23 ~ is F11 elsewhere", "\x1b[23~", TF::Standard, {kSwallowed}},
    {"CSI 23 ~ is Shift-F1 on rxvt and Linux", "\x1b[23~", TF::ShiftF1IsCsi23, {kF1}},
    {"rxvt Ctrl-Shift-F1", "\x1b[23^", TF::ShiftF1IsCsi23, {kF1}},
    {"rxvt Shift-F11 is not F1", "\x1b[23$", TF::ShiftF1IsCsi23, {kSwallowed}},
    {"rxvt Ctrl-Shift-F11 is not F1", "\x1b[23@", TF::ShiftF1IsCsi23, {kSwallowed}},
    {"CSI 23 caret elsewhere", "\x1b[23^", TF::Standard, {kSwallowed}},
    {"F1 twice", "\x1bOP\x1bOP", TF::Standard, {kF1, kF1}},
    // Left arrow.
    {"Left as CSI D", "\x1b[D", TF::Standard, {kLeft}},
    {"Left as SS3 D", "\x1bOD", TF::Standard, {kLeft}},
    {"Ctrl-Left as CSI 1;5 D", "\x1b[1;5D", TF::Standard, {kLeft}},
    // Other keys are swallowed whole.
    {"Right arrow", "\x1b[C", TF::Standard, {kSwallowed}},
    {"Up arrow in application mode", "\x1bOA", TF::Standard, {kSwallowed}},
    {"Delete", "\x1b[3~", TF::Standard, {kSwallowed}},
    {"Home", "\x1b[H", TF::Standard, {kSwallowed}},
    {"F2 as SS3", "\x1bOQ", TF::Standard, {kSwallowed}},
    {"F2 as CSI 12 ~", "\x1b[12~", TF::Standard, {kSwallowed}},
    {"F12", "\x1b[24~", TF::ShiftF1IsCsi23, {kSwallowed}},
    {"cursor back 5 is no Left key", "\x1b[5D", TF::Standard, {kSwallowed}},
    {"a huge first parameter does not wrap to 11", "\x1b[4294967307~", TF::Standard, {kSwallowed}},
    {"modifyOtherKeys report", "\x1b[27;5;13~", TF::Standard, {kSwallowed}},
    // Control bytes.
    {"DEL is Backspace", "\x7f", TF::Standard, {kBackspace}},
    {"BS is Backspace", "\x08", TF::Standard, {kBackspace}},
    {"CR is Enter", "\r", TF::Standard, {kEnter}},
    {"LF is Enter", "\n", TF::Standard, {kEnter}},
    {"CR LF is one Enter", "\r\n", TF::Standard, {kEnter}},
    {"LF CR is two", "\n\r", TF::Standard, {kEnter, kEnter}},
    {"CR CR LF is two", "\r\r\n", TF::Standard, {kEnter, kEnter}},
    {"CR LF LF is two", "\r\n\n", TF::Standard, {kEnter, kEnter}},
    {"CR x LF is two", "\rx\n", TF::Standard, {kEnter, ch('x'), kEnter}},
    {"Ctrl-C is Break", "\x03", TF::Standard, {kBreak}},
    {"Tab is ignored with its byte", "\t", TF::Standard, {control('\t')}},
    {"NUL is ignored with its byte", std::string("a\0b", 3), TF::Standard, {ch('a'), control(0), ch('b')}},
    // Characters, including bytes the line input will not take.
    {"printable", "a~ ", TF::Standard, {ch('a'), ch('~'), ch(' ')}},
    {"UTF-8 letter as two bytes", "\xc3\xa4", TF::Standard, {ch('\xc3'), ch('\xa4')}},
    {"CP437 byte", "\x84", TF::Standard, {ch('\x84')}},
    // Terminal reports and strings are swallowed whole.
    {"X10 mouse", "\x1b[M !!a", TF::Standard, {kSwallowed, ch('a')}},
    {"X10 mouse raw bytes never act", "\x1b[M\x1b\x03\r", TF::Standard, {kSwallowed}},
    {"SGR mouse press", "\x1b[<0;12;5M", TF::Standard, {kSwallowed}},
    {"SGR mouse release", "\x1b[<0;12;5m", TF::Standard, {kSwallowed}},
    {"bracketed paste", "\x1b[200~hi\x1b[201~", TF::Standard, {kSwallowed, ch('h'), ch('i'), kSwallowed}},
    {"cursor position report", "\x1b[12;40R", TF::Standard, {kSwallowed}},
    {"report shaped like Shift-F3", "\x1b[1;2R", TF::Standard, {kSwallowed}},
    {"device attributes report", "\x1b[?1;2c", TF::Standard, {kSwallowed}},
    {"secondary attributes report", "\x1b[>0;95;0c", TF::Standard, {kSwallowed}},
    {"mode report with $", "\x1b[?1;2$y", TF::Standard, {kSwallowed}},
    {"ANSI mode report with $", "\x1b[1;2$yz", TF::Standard, {kSwallowed, ch('z')}},
    {"CSI with an intermediate", "\x1b[2 qz", TF::Standard, {kSwallowed, ch('z')}},
    {"parameter after intermediate", "\x1b[ 1P", TF::Standard, {kSwallowed}},
    {"private marker in the middle", "\x1b[1?P", TF::Standard, {kSwallowed}},
    {"OSC ended by BEL", "\x1b]0;title\x07z", TF::Standard, {kSwallowed, ch('z')}},
    {"OSC ended by ST", "\x1b]11;rgb:0/0/0\x1b\\z", TF::Standard, {kSwallowed, ch('z')}},
    {"OSC holding controls", "\x1b]0;a\r\x03\x7f\x07", TF::Standard, {kSwallowed}},
    {"DCS", "\x1bP1$r0m\x1b\\", TF::Standard, {kSwallowed}},
    {"APC", "\x1b_abc\x1b\\", TF::Standard, {kSwallowed}},
    {"PM", "\x1b^x\x07", TF::Standard, {kSwallowed}},
    {"SOS", "\x1bXx\x07", TF::Standard, {kSwallowed}},
    {"ESC in a string starts a new sequence", "\x1b]0;t\x1bOP", TF::Standard, {kF1}},
    // Alt-prefixed keys.
    {"Alt-a",
     "\x1b"
     "a",
     TF::Standard,
     {kSwallowed}},
    {"Alt-Enter is not Enter", "\x1b\r", TF::Standard, {kSwallowed}},
    {"Alt-Backspace", "\x1b\x7f", TF::Standard, {kSwallowed}},
    {"ESC ESC ESC then F1", "\x1b\x1b\x1b[11~", TF::Standard, {kF1}},
    // Sequences broken off by other bytes.
    {"ESC restarts a sequence", "\x1b[1;\x1bOP", TF::Standard, {kF1}},
    {"Ctrl-C inside a sequence still breaks", "\x1b[1\x03~", TF::Standard, {kBreak, kSwallowed}},
    {"CR inside a sequence is Enter", "\x1b[1\r~", TF::Standard, {kEnter, kSwallowed}},
    {"CAN cancels a sequence", "\x1b[1\x18z", TF::Standard, {control(0x18), ch('z')}},
    {"SUB cancels a string", "\x1b]0;t\x1az", TF::Standard, {control(0x1a), ch('z')}},
    {"UTF-8 inside a sequence is swallowed", "\x1b[1\xc3\xa4~", TF::Standard, {kSwallowed}},
    {"DEL inside a sequence is Backspace", "\x1b[1\x7f~", TF::Standard, {kBackspace, kSwallowed}},
};

class DecodeTable : public ::testing::TestWithParam<DecodeCase> {};

// Some rows yield a key in mid-sequence: in "\x1b[1\x03~" the Ctrl-C gives Break at once and the
// "~" still closes the sequence, so Break comes before the swallowed key in all three ways of
// feeding.
TEST_P(DecodeTable, DecodesTheSameKeysWhereverTheBytesAreSplit) {
  const DecodeCase& c = GetParam();
  EXPECT_EQ(decodeWhole(c.bytes, c.flavour), c.expected);
  EXPECT_EQ(decodeByteByByte(c.bytes, c.flavour), c.expected);
  // Both ends are included, so the five bytes of "\x1b[11~" give six splits. The first and last
  // have an empty part, and an empty feed must change nothing.
  for (std::size_t at = 0; at <= c.bytes.size(); ++at) {
    EXPECT_EQ(decodeSplit(c.bytes, at, c.flavour), c.expected) << "split at " << at;
  }
}

INSTANTIATE_TEST_SUITE_P(Keys, DecodeTable, ::testing::ValuesIn(kDecodeCases), caseName<DecodeCase>);

TEST(KeyDecoder, CasesDecodeTheSameRunTogether) {
  // Every case followed by a plain letter, all in one stream: no sequence may
  // leave state behind that changes how the next one decodes.
  for (TF flavour : {TF::Standard, TF::ShiftF1IsCsi23}) {
    std::string stream;
    Keys expected;
    for (const DecodeCase& c : kDecodeCases) {
      // One decoder has one flavour, and the same bytes can differ between the two: "\x1b[23~" is
      // swallowed in one and F1 in the other.
      if (c.flavour != flavour) continue;
      stream += c.bytes;
      // The letter also keeps neighbouring rows apart. The row with a lone CR is followed by the
      // one with a lone LF, and joined directly they would be CR LF, a single Enter instead of
      // two.
      stream += 'x';
      expected.insert(expected.end(), c.expected.begin(), c.expected.end());
      expected.push_back(ch('x'));
    }
    EXPECT_EQ(decodeWhole(stream, flavour), expected);
    // Each split decodes the whole stream again, so taking every seventh position keeps the
    // quadratic cost down.
    for (std::size_t at = 0; at <= stream.size(); at += 7) {
      EXPECT_EQ(decodeSplit(stream, at, flavour), expected) << "split at " << at;
    }
  }
}

TEST(KeyDecoder, F1AndLeftTakeEveryModifier) {
  // The terminal sends 1 plus a bit for each modifier held: Shift 1, Alt 2, Ctrl 4, Meta 8. Ctrl
  // alone is thus 5, and 2 to 16 covers every combination.
  for (int modifier = 2; modifier <= 16; ++modifier) {
    const std::string m = std::to_string(modifier);
    EXPECT_EQ(decodeWhole("\x1b[1;" + m + "P", TF::Standard), Keys{kF1}) << m;
    EXPECT_EQ(decodeWhole("\x1b[11;" + m + "~", TF::Standard), Keys{kF1}) << m;
    EXPECT_EQ(decodeWhole("\x1b[1;" + m + "D", TF::Standard), Keys{kLeft}) << m;
    EXPECT_EQ(decodeWhole("\x1b[23;" + m + "~", TF::ShiftF1IsCsi23), Keys{kF1}) << m;
    // A modifier must not turn F11 into F1: without the special flavour CSI 23 stays swallowed
    // whatever follows it.
    EXPECT_EQ(decodeWhole("\x1b[23;" + m + "~", TF::Standard), Keys{kSwallowed}) << m;
  }
}

TEST(KeyDecoder, EveryPrintableByteOutsideSequencesIsACharacter) {
  for (int byte = 0x20; byte <= 0xFF; ++byte) {
    // DEL is the one byte in this range that is not a character; it decodes as Backspace. The
    // bytes from 0x80 up come through singly, with no joining of UTF-8 pairs.
    if (byte == 0x7F) continue;
    const std::string one(1, static_cast<char>(byte));
    EXPECT_EQ(decodeWhole(one, TF::Standard), Keys{ch(static_cast<char>(byte))}) << byte;
  }
}

TEST(KeyDecoder, CarriageReturnAndLineFeedInSeparateFeedsAreOneEnter) {
  KeyDecoder decoder(TF::Standard);
  Keys keys;
  decoder.feed("ab\r", keys);
  EXPECT_FALSE(decoder.awaitingTimeout());  // Enter is delivered at once, not held for the LF
  EXPECT_EQ(keys, (Keys{ch('a'), ch('b'), kEnter}));
  // The first LF belongs to the CR that ended the previous feed and gives nothing, so that memory
  // has to survive between feeds. The LF after "cd" stands alone and is an Enter.
  decoder.feed("\ncd\n", keys);
  EXPECT_EQ(keys, (Keys{ch('a'), ch('b'), kEnter, ch('c'), ch('d'), kEnter}));
}

struct TimeoutCase {
  const char* what;
  std::string beforeTimeout;
  Keys atTimeout;
};

void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.what; }

class TimeoutTable : public ::testing::TestWithParam<TimeoutCase> {};

// Until the timeout the decoder cannot know whether more bytes follow, so it must hand out nothing
// yet and report that it is waiting. The caller is expected to call timeout only after such a
// pause.
TEST_P(TimeoutTable, ALoneEscIsEscAndACutOffSequenceIsDropped) {
  const TimeoutCase& c = GetParam();
  KeyDecoder decoder(TF::Standard);
  Keys keys;
  decoder.feed(c.beforeTimeout, keys);
  EXPECT_TRUE(keys.empty());
  EXPECT_TRUE(decoder.awaitingTimeout());
  decoder.timeout(keys);
  EXPECT_EQ(keys, c.atTimeout);
  EXPECT_FALSE(decoder.awaitingTimeout());
  // After the timeout the decoder reads plain typing again.
  keys.clear();
  // These two bytes would expose leftover state: after a pending ESC the 'a' would be swallowed as
  // Alt-a, and inside a CSI it would be taken as the final byte.
  decoder.feed("a[", keys);
  EXPECT_EQ(keys, (Keys{ch('a'), ch('[')}));
}

// Two ESC bytes still give one Escape, since the second restarts the sequence begun by the first.
// An ESC inside an OSC abandons the string in the same way, so the timeout finds a lone ESC and
// reports it, while the bare OSC yields nothing.
INSTANTIATE_TEST_SUITE_P(
    Keys, TimeoutTable,
    ::testing::Values(TimeoutCase{"lone ESC", "\x1b", {kEscape}},
                      TimeoutCase{"ESC pressed twice", "\x1b\x1b", {kEscape}},
                      TimeoutCase{"CSI", "\x1b[", {}}, TimeoutCase{"CSI with parameters", "\x1b[1;5", {}},
                      TimeoutCase{"SS3", "\x1bO", {}}, TimeoutCase{"Linux console prefix", "\x1b[[", {}},
                      TimeoutCase{"X10 mouse", "\x1b[M!", {}}, TimeoutCase{"OSC", "\x1b]0;ti", {}},
                      TimeoutCase{"ESC inside an OSC", "\x1b]0;ti\x1b", {kEscape}}),
    caseName<TimeoutCase>);

TEST(KeyDecoder, NothingWaitsAfterACompleteKey) {
  KeyDecoder decoder(TF::Standard);
  Keys keys;
  EXPECT_FALSE(decoder.awaitingTimeout());
  decoder.feed("\x1bOP", keys);
  EXPECT_FALSE(decoder.awaitingTimeout());
  decoder.timeout(keys);  // a timeout with nothing pending changes nothing
  EXPECT_EQ(keys, Keys{kF1});
}

TEST(KeyDecoder, AnEndlessParameterRunIsSwallowedToItsFinalByte) {
  std::string bytes = "\x1b[11";
  // The 100,000 further parameters must neither displace the first one, 11, nor stop the decoder
  // from finding the final "~".
  for (int i = 0; i < 100000; ++i) bytes += ";1";
  bytes += "~z";
  EXPECT_EQ(decodeWhole(bytes, TF::Standard), (Keys{kF1, ch('z')}));  // first parameter 11: F1
  std::string digits = "\x1b[";
  // A number of 100,000 digits fits no integer type. It must end up as something other than 11,
  // and the letter after the "~" must still be read as typing.
  digits.append(100000, '1');
  digits += "~z";
  EXPECT_EQ(decodeWhole(digits, TF::Standard), (Keys{kSwallowed, ch('z')}));
}

TEST(KeyDecoder, ALongBracketedPasteIsPlainTyping) {
  std::string text;
  for (int i = 0; i < 10000; ++i) text += static_cast<char>('a' + i % 26);
  const std::string bytes = "\x1b[200~" + text + "\x1b[201~";
  // The opening and closing paste markers are swallowed as one key each; the text between them
  // gets no special treatment.
  Keys expected{kSwallowed};
  for (char c : text) expected.push_back(ch(c));
  expected.push_back(kSwallowed);
  EXPECT_EQ(decodeWhole(bytes, TF::Standard), expected);
  // The opening marker takes 6 bytes, so this cut falls after 4093 letters, in the middle of the
  // pasted text.
  EXPECT_EQ(decodeSplit(bytes, 4099, TF::Standard), expected);
}

TEST(KeyDecoder, FlavourFollowsTerm) {
  // The name "lin" is a beginning of "linux" and must not match it, which a comparison cut to the
  // shorter length would get wrong. The null entry stands for a TERM variable that is not set.
  struct {
    const char* term;
    TF flavour;
  } const cases[] = {
      {"xterm-256color", TF::Standard},
      {"screen", TF::Standard},
      {"tmux-256color", TF::Standard},
      {"rxvt-unicode", TF::ShiftF1IsCsi23},
      {"rxvt", TF::ShiftF1IsCsi23},
      {"linux", TF::ShiftF1IsCsi23},
      {"lin", TF::Standard},
      {"", TF::Standard},
      {nullptr, TF::Standard},
  };
  for (const auto& c : cases) EXPECT_EQ(flavourForTerm(c.term), c.flavour) << (c.term ? c.term : "(none)");
}

}  // namespace
}  // namespace sorvel
