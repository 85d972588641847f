/*
 * Checks how a text of speed, parity, data bits, stop bits and options becomes a SerialSettings,
 * and which texts are refused. The parse cases state their expected result as a change applied to
 * a fresh defaults(), so a case names just the fields its text moves. A second table drives the
 * speed tests, which run the same speeds under the standard and the high-speed range. The
 * remaining tests derive frame length and read pacing from parsed settings, and check that the
 * raising parser reports the refusal as an error code. The tests share only constant tables, so
 * they can run in any order.
 */
#include "serial/settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "events/errors.h"
#include "events/testing/raised.h"

namespace sorvel {
namespace {

using testing::codeRaisedBy;

// The settings that the program's default answer with its appended options
// gives, and the defaults of an empty text, spelled out field by field so a
// wrong default in the struct cannot hide behind a comparison with itself.
SerialSettings defaults() {
  // bitsPerSecond is not set here, and the parse cases do not compare it. The speed tests check it
  // instead, including 300 for an empty text.
  SerialSettings s;
  s.divisor = 384;
  // 0x1E is even parity, 7 data bits and 2 stop bits: 0x02 for 7 bits, 0x04 for the second stop
  // bit, 0x08 for parity on and 0x10 for even. The expected values further down are built from the
  // same bits.
  s.lineControl = 0x1E;
  s.dataMask = 0x7F;
  // 0x10 goes with the CTS wait and 0x20 with the DSR wait. A wait of 0 drops its bit, and a CD
  // wait adds 0x80.
  s.requiredLines = 0x30;
  s.modemControl = 0x0B;
  // In the parse cases openWait equals the largest of the three timeouts below, so a case that
  // changes a timeout must also set openWait if that maximum moves.
  s.openWait = 1000;
  s.ctsTimeout = 1000;
  s.dsrTimeout = 1000;
  s.cdTimeout = 0;
  s.lineFeedFlag = false;
  s.parityCheck = false;
  return s;
}

// Works on a new copy of the defaults each time, so one case's change cannot leak into another.
// Anything the callback leaves alone is expected to keep its default.
SerialSettings with(const std::function<void(SerialSettings&)>& change) {
  SerialSettings s = defaults();
  change(s);
  return s;
}

// The combined effect of DS0, CS0 and CD0: with the three timeouts at 0, no line is required and
// opening has nothing to wait for.
void noWaits(SerialSettings& s) {
  s.requiredLines = 0;
  s.openWait = s.ctsTimeout = s.dsrTimeout = s.cdTimeout = 0;
}

struct ParseCase {
  // Becomes part of the test's name, so it must be unique within the list and hold only letters,
  // digits and underscores, or GoogleTest refuses it.
  const char* name;
  std::string text;
  std::optional<SerialSettings> expected;  // nullopt: malformed
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ParseCase. Without it a failure would print the parameter as raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name << " \"" << c.text << "\""; }

class SettingsParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(SettingsParse, GivesExactFieldsOrRejects) {
  const ParseCase& c = GetParam();
  auto parsed = tryParseSerialSettings(c.text);
  // Has to be fatal: past this point both optionals are known to agree, which is what makes the
  // dereferences below valid.
  ASSERT_EQ(parsed.has_value(), c.expected.has_value());
  // A text that was expected to be malformed and was refused has no fields to compare.
  if (!parsed) return;
  const SerialSettings& want = *c.expected;
  EXPECT_EQ(parsed->divisor, want.divisor);
  EXPECT_EQ(parsed->lineControl, want.lineControl);
  EXPECT_EQ(parsed->dataMask, want.dataMask);
  EXPECT_EQ(parsed->requiredLines, want.requiredLines);
  EXPECT_EQ(parsed->modemControl, want.modemControl);
  EXPECT_EQ(parsed->openWait, want.openWait);
  EXPECT_EQ(parsed->ctsTimeout, want.ctsTimeout);
  EXPECT_EQ(parsed->dsrTimeout, want.dsrTimeout);
  EXPECT_EQ(parsed->cdTimeout, want.cdTimeout);
  EXPECT_EQ(parsed->lineFeedFlag, want.lineFeedFlag);
  EXPECT_EQ(parsed->parityCheck, want.parityCheck);
}

const SerialSettings programDefault = with([](SerialSettings& s) {
  // 115200 / 4800 = 24. The other divisors in the parse cases follow the same division.
  s.divisor = 24;
  s.lineControl = 0x03;
  s.dataMask = 0xFF;
  noWaits(s);
});

// Accepted texts come first, refused ones after. Blanks may surround a value but not split it. An
// empty speed, parity, data bits or stop bits field keeps its default as long as something follows
// later, so "9600,,,,DS0,CS0,CD0" parses while "75,,," does not. An empty option is refused, as in
// "4800,N,8,1,,DS0,CS0,CD0".
INSTANTIATE_TEST_SUITE_P(
    Texts, SettingsParse,
    ::testing::Values(
        ParseCase{"empty", "", defaults()}, ParseCase{"only_blanks", " \t\n ", defaults()},
        ParseCase{"program_default", "4800,N,8,1,DS0,CS0,CD0", programDefault},
        ParseCase{"blanks_around_every_value_and_comma", " \t4800 \n, N ,\t8 , 1 , DS0 ,CS0,  CD0 \n",
                  programDefault},
        ParseCase{"speed_with_leading_zero", "04800,N,8,1,DS0,CS0,CD0", programDefault},
        ParseCase{"three_empty_fields_keep_defaults", "9600,,,,DS0,CS0,CD0", with([](SerialSettings& s) {
                    s.divisor = 12;
                    noWaits(s);
                  })},
        ParseCase{"speed_alone_75_one_stop_bit", "75", with([](SerialSettings& s) {
                    s.divisor = 1536;
                    // The default 0x1E without 0x04. Without a stop bits field, 75 and 110 get one
                    // stop bit, while the table's speeds from 150 up get two.
                    s.lineControl = 0x1A;
                  })},
        ParseCase{"speed_110_one_stop_bit", "110,N,8", with([](SerialSettings& s) {
                    // 115200 / 110 is 1047.27, and the fraction is dropped.
                    s.divisor = 1047;
                    s.lineControl = 0x03;
                    s.dataMask = 0xFF;
                  })},
        ParseCase{"stop_bits_field_overrides_speed", "110,N,8,2", with([](SerialSettings& s) {
                    s.divisor = 1047;
                    s.lineControl = 0x07;
                    s.dataMask = 0xFF;
                  })},
        ParseCase{"speed_150_two_stop_bits", "150,N,8", with([](SerialSettings& s) {
                    s.divisor = 768;
                    s.lineControl = 0x07;
                    s.dataMask = 0xFF;
                  })},
        ParseCase{"one_stop_bit_at_9600", "9600,E,7,1", with([](SerialSettings& s) {
                    s.divisor = 12;
                    s.lineControl = 0x1A;
                  })},
        ParseCase{"space_parity_5_bits", "1200,S,5,1", with([](SerialSettings& s) {
                    s.divisor = 96;
                    // Low bits 00 mean 5 data bits, 0x08 turns parity on, and 0x10 with 0x20 makes
                    // it space parity. The mask then keeps the low five bits, 0x1F.
                    s.lineControl = 0x38;
                    s.dataMask = 0x1F;
                  })},
        ParseCase{"odd_parity_6_bits", "1800,O,6,2", with([](SerialSettings& s) {
                    s.divisor = 64;
                    // 0x01 for 6 data bits, 0x04 for two stop bits and 0x08 for parity. With 0x10
                    // clear the parity is odd.
                    s.lineControl = 0x0D;
                    s.dataMask = 0x3F;
                  })},
        ParseCase{"mark_parity_7_bits", "2400,M,7,1", with([](SerialSettings& s) {
                    s.divisor = 48;
                    // 0x20 without 0x10 is mark parity. The data mask is not set because the
                    // default 0x7F already fits 7 bits.
                    s.lineControl = 0x2A;
                  })},
        ParseCase{"even_parity_8_bits", "600,E,8,2", with([](SerialSettings& s) {
                    s.divisor = 192;
                    s.lineControl = 0x1F;
                    s.dataMask = 0xFF;
                  })},
        ParseCase{"cs_without_number_is_cs0", "4800,N,8,1,CS", with([](SerialSettings& s) {
                    s.divisor = 24;
                    s.lineControl = 0x03;
                    s.dataMask = 0xFF;
                    s.ctsTimeout = 0;
                    // 0x30 loses the CTS bit 0x10. openWait stays at 1000 because the DSR wait is
                    // still 1000.
                    s.requiredLines = 0x20;
                  })},
        ParseCase{"ds_65535_kept", "300,,,,DS65535", with([](SerialSettings& s) {
                    // The largest number kept as it is. It exceeds the other waits, so openWait
                    // rises with it.
                    s.dsrTimeout = 65535;
                    s.openWait = 65535;
                  })},
        ParseCase{"ds_65536_counts_as_0", "300,,,,DS65536", with([](SerialSettings& s) {
                    // 65536 is accepted but acts as DS0, so the DSR bit goes too. One digit more,
                    // DS655360, is among the refused texts.
                    s.dsrTimeout = 0;
                    s.requiredLines = 0x10;
                  })},
        ParseCase{"later_option_wins", "300,,,,DS1000,DS0", with([](SerialSettings& s) {
                    s.dsrTimeout = 0;
                    s.requiredLines = 0x10;
                  })},
        ParseCase{"cd_wait_requires_dcd", "300,,,,CD2000", with([](SerialSettings& s) {
                    s.cdTimeout = 2000;
                    // 0x30 plus the DCD bit 0x80. The CD wait of 2000 is now the longest and sets
                    // openWait.
                    s.requiredLines = 0xB0;
                    s.openWait = 2000;
                  })},
        ParseCase{"rs_clears_rts_and_cts", "300,,,,RS", with([](SerialSettings& s) {
                    // 0x0B without the RTS bit 0x02.
                    s.modemControl = 0x09;
                    s.ctsTimeout = 0;
                    s.requiredLines = 0x20;
                  })},
        ParseCase{"cs_after_rs_requires_cts_again", "300,,,,RS,CS500", with([](SerialSettings& s) {
                    // CS500 brings back the CTS wait and its required line, but RTS stays cleared.
                    // openWait stays 1000, as 500 is below the DSR wait.
                    s.modemControl = 0x09;
                    s.ctsTimeout = 500;
                  })},
        ParseCase{"lf_and_pe_flags", "300,,,,LF,PE", with([](SerialSettings& s) {
                    s.lineFeedFlag = true;
                    s.parityCheck = true;
                  })},
        ParseCase{"cut_after_two_letter_name", "4800,N,8,1,DS0,CS0,CD", programDefault},
        ParseCase{"empty_speed_then_fields", ",N,8,1", with([](SerialSettings& s) {
                    s.lineControl = 0x03;
                    s.dataMask = 0xFF;
                  })},
        ParseCase{"option_number_of_zeros", "300,,,,DS0000000000", with([](SerialSettings& s) {
                    // Ten digits are fine when the value is 0, so length alone does not make a
                    // number malformed.
                    s.dsrTimeout = 0;
                    s.requiredLines = 0x10;
                  })},

        ParseCase{"options_in_place_of_parity", ",DS0,CS0,CD0", std::nullopt},
        ParseCase{"options_in_place_of_stop_bits", "4800,N,8,DS0,CS0,CD0", std::nullopt},
        ParseCase{"empty_option", "4800,N,8,1,,DS0,CS0,CD0", std::nullopt},
        ParseCase{"speed_not_in_table", "19200", std::nullopt},
        ParseCase{"speed_above_65535", "99999999999999999999999", std::nullopt},
        ParseCase{"blank_inside_speed", "48 00", std::nullopt},
        ParseCase{"blank_between_option_and_number", "4800,N,8,1,CS 100", std::nullopt},
        ParseCase{"digits_after_65536", "300,,,,DS655360", std::nullopt},
        ParseCase{"cut_leaving_one_letter", "4800,N,8,1,DS0,CS0,C", std::nullopt},
        ParseCase{"trailing_comma", "4800,N,8,1,", std::nullopt},
        ParseCase{"trailing_comma_after_speed", "4800,", std::nullopt},
        ParseCase{"empty_fields_to_the_end", "75,,,", std::nullopt},
        ParseCase{"unknown_parity", "4800,X", std::nullopt},
        ParseCase{"two_letter_parity", "4800,NN", std::nullopt},
        ParseCase{"nine_data_bits", "4800,N,9", std::nullopt},
        ParseCase{"three_stop_bits", "4800,N,8,3", std::nullopt},
        ParseCase{"unknown_option", "4800,N,8,1,XX", std::nullopt},
        ParseCase{"option_without_number_given_one", "4800,N,8,1,RS5", std::nullopt},
        ParseCase{"speed_starting_with_letter", "A4800", std::nullopt},
        ParseCase{"letter_after_speed", "4800A", std::nullopt}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// Every speed of the rules, spelled out here so that a wrong row in the
// table cannot hide behind a comparison with itself.
struct SpeedCase {
  const char* text;
  std::uint32_t bitsPerSecond;
  // 0 for speeds above 115200, where no whole divisor exists.
  std::uint16_t divisor;
  // What the speed itself chooses when the text has no stop bits field.
  bool twoStopBits;
  bool onlyWithHighSpeeds;
};

constexpr SpeedCase speedCases[] = {
    {"75", 75, 1536, false, false},      {"110", 110, 1047, false, false},
    {"150", 150, 768, true, false},      {"300", 300, 384, true, false},
    {"600", 600, 192, true, false},      {"1200", 1200, 96, true, false},
    {"1800", 1800, 64, true, false},     {"2400", 2400, 48, true, false},
    {"4800", 4800, 24, true, false},     {"9600", 9600, 12, true, false},
    {"19200", 19200, 6, true, true},     {"38400", 38400, 3, true, true},
    {"57600", 57600, 2, true, true},     {"115200", 115200, 1, true, true},
    {"230400", 230400, 0, true, true},   {"460800", 460800, 0, true, true},
    {"921600", 921600, 0, true, true},   {"1000000", 1000000, 0, true, true},
    {"1500000", 1500000, 0, true, true}, {"2000000", 2000000, 0, true, true},
    {"3000000", 3000000, 0, true, true}, {"4000000", 4000000, 0, true, true},
};

TEST(SettingsSpeeds, HighSpeedsAreMalformedUnlessAllowedAndTheOthersAlwaysTaken) {
  for (const SpeedCase& c : speedCases) {
    SCOPED_TRACE(c.text);
    // The stop bits field is left out on purpose, so that the speed decides it.
    std::string text = std::string(c.text) + ",N,8";
    auto standard = tryParseSerialSettings(text, SpeedRange::Standard);
    auto high = tryParseSerialSettings(text, SpeedRange::WithHighSpeeds);
    EXPECT_EQ(tryParseSerialSettings(text).has_value(), standard.has_value()) << "the default range";
    ASSERT_EQ(standard.has_value(), !c.onlyWithHighSpeeds);
    ASSERT_TRUE(high.has_value());
    for (const auto& parsed : {standard, high}) {
      // The standard result is empty for the high speeds, and the assertions above have already
      // confirmed that.
      if (!parsed) continue;
      EXPECT_EQ(parsed->bitsPerSecond, c.bitsPerSecond);
      EXPECT_EQ(parsed->divisor, c.divisor);
      EXPECT_EQ((parsed->lineControl & line_control::TwoStopBits) != 0, c.twoStopBits);
      // With the stop bit masked out, N and 8 must leave just 0x03 at any speed.
      EXPECT_EQ(parsed->lineControl & ~line_control::TwoStopBits, 0x03);
      EXPECT_EQ(parsed->dataMask, 0xFF);
    }
  }
}

TEST(SettingsSpeeds, TheStopBitsFieldAndTheOptionsWorkAtHighSpeedsAsBelow) {
  auto parsed = tryParseSerialSettings("115200,N,8,1,DS0,CS0,CD0", SpeedRange::WithHighSpeeds);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->bitsPerSecond, 115200u);
  EXPECT_EQ(parsed->divisor, 1);
  EXPECT_EQ(parsed->lineControl, 0x03);
  EXPECT_EQ(parsed->requiredLines, 0);
  EXPECT_EQ(parsed->openWait, 0);

  // Combines outer blanks and leading zeros with the table's fastest speed. The limit applies to
  // the value, not to the number of digits.
  auto withLeadingZeros = tryParseSerialSettings(" 0004000000 ,E,7,2 ", SpeedRange::WithHighSpeeds);
  ASSERT_TRUE(withLeadingZeros.has_value());
  EXPECT_EQ(withLeadingZeros->bitsPerSecond, 4000000u);
  EXPECT_EQ(withLeadingZeros->lineControl, 0x1E);

  // Allowing high speeds must not change the default speed of an empty text.
  auto empty = tryParseSerialSettings("", SpeedRange::WithHighSpeeds);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->bitsPerSecond, 300u);
  EXPECT_EQ(empty->divisor, 384);
}

TEST(SettingsSpeeds, SpeedsOutsideTheTableStayMalformedWithoutHighSpeeds) {
  // 14400 and 28800 divide 115200 exactly, yet are refused here because the standard range takes
  // only speeds in the table.
  for (const char* text : {"14400", "28800", "250000", "65535", "65536", "76800", "4000001", "8000000",
                           "40000000", "99999999999999999999999", "1152 00", "0", "74880", "50"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(tryParseSerialSettings(text, SpeedRange::Standard).has_value());
  }
  // 49 and 4000001 lie just outside the accepted range of 50 to 4000000. "1152 00" fails for its
  // inner blank in either range.
  for (const char* text :
       {"4000001", "8000000", "40000000", "99999999999999999999999", "1152 00", "0", "49", "7"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(tryParseSerialSettings(text, SpeedRange::WithHighSpeeds).has_value());
  }
}

// With high speeds any whole number from 50 up to the table's fastest is a
// speed; the divisor is 115200 / speed only where that is exact, and stop
// bits follow the speed as for the table's speeds from 150 up.
TEST(SettingsSpeeds, WithHighSpeedsAnyNumberOfBitsPerSecondIsASpeed) {
  struct Case {
    const char* text;
    std::uint32_t bitsPerSecond;
    std::uint16_t divisor;
  };
  // 115200 / 23040 = 5 is exact, while 115200 / 76800 = 1.5 is not and gives 0. 65535 and 65536
  // straddle the 16-bit limit to show that the speed is not cut to 16 bits.
  constexpr Case cases[] = {
      {"74880", 74880, 0},    {"250000", 250000, 0}, {"500000", 500000, 0}, {"576000", 576000, 0},
      {"23040", 23040, 5},    {"14400", 14400, 8},   {"28800", 28800, 4},   {"76800", 76800, 0},
      {"65535", 65535, 0},    {"65536", 65536, 0},   {"50", 50, 2304},      {"3999999", 3999999, 0},
      {" 031250 ", 31250, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = tryParseSerialSettings(std::string(c.text) + ",N,8", SpeedRange::WithHighSpeeds);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->bitsPerSecond, c.bitsPerSecond);
    EXPECT_EQ(parsed->divisor, c.divisor);
    // Holds for 50 as well, although the table's slow speeds 75 and 110 take one stop bit.
    EXPECT_NE(parsed->lineControl & line_control::TwoStopBits, 0);
    EXPECT_TRUE(isSpeedOfItsOwn(parsed->bitsPerSecond));
  }
}

TEST(SettingsSpeeds, EveryRowOfTheTableIsFoundByItsSpeed) {
  for (const SpeedCase& c : speedCases) {
    const SpeedEntry* entry = speedEntryFor(c.bitsPerSecond);
    ASSERT_NE(entry, nullptr) << c.text;
    EXPECT_EQ(entry->needsHighSpeed, c.onlyWithHighSpeeds) << c.text;
  }
  // The loop shows that no expected row is missing; equal sizes show that the table has no extra
  // ones.
  EXPECT_EQ(std::size(speedTable), std::size(speedCases));
  // 14400 is accepted as a high-range speed but has no row, so the lookup gives null and callers
  // must check for it.
  EXPECT_EQ(speedEntryFor(14400), nullptr);
}

// The read pacing holds back at most 10 ms and never longer than the line
// takes to bring 512 bytes, counted from the settings' own framing.
struct PacingCase {
  const char* text;
  // One start bit plus data, parity and stop bits: "E,7,2" gives 1 + 7 + 1 + 2 = 11.
  unsigned bitsPerFrame;
  // The smaller of 10 ms and 512 frames' time, rounded down to a nanosecond. At 921600 with 10
  // bits, 5120 / 921600 s is 5,555,555 ns; at 9600 it would be about 533 ms, so the cap applies.
  std::chrono::nanoseconds pacing;
};

constexpr PacingCase pacingCases[] = {
    {"300,N,8,1", 10, std::chrono::milliseconds(10)},
    {"9600,N,8,1", 10, std::chrono::milliseconds(10)},
    {"9600,E,7,2", 11, std::chrono::milliseconds(10)},
    {"9600,N,5,2", 7, std::chrono::milliseconds(10)},     // 1.5 stop bits, counted as one
    {"460800,N,8,1", 10, std::chrono::milliseconds(10)},  // 11.1 ms to fill
    {"921600,N,8,1", 10, std::chrono::nanoseconds(5'555'555)},
    {"921600,O,8,2", 12, std::chrono::nanoseconds(6'666'666)},
    {"4000000,N,7,1", 9, std::chrono::nanoseconds(1'152'000)},
};

TEST(SettingsReadPacing, FramingGivesTheBitsAndTheSpeedBoundsTheWait) {
  for (const PacingCase& c : pacingCases) {
    SCOPED_TRACE(c.text);
    // The high range is needed because several rows use speeds that the default range refuses.
    SerialSettings settings = parseSerialSettings(c.text, SpeedRange::WithHighSpeeds);
    EXPECT_EQ(bitsPerFrame(settings), c.bitsPerFrame);
    EXPECT_EQ(readPacing(settings), c.pacing);
  }
}

TEST(SettingsParse, MalformedTextRaisesBadFileName) {
  try {
    parseSerialSettings("4800,N,8,DS0,CS0,CD0");
    // Without this, a parser that returned normally would let the test pass with the catch block
    // never run.
    FAIL() << "no error raised";
  } catch (const RaisedError& e) {
    EXPECT_EQ(e.code, err::BadFileName);
  }
  EXPECT_EQ(parseSerialSettings("4800,N,8,1,DS0,CS0,CD0").divisor, 24);
  // The one-argument form uses the standard range, so a well-formed text is refused for its speed
  // alone. The next line parses the same text once high speeds are allowed.
  EXPECT_EQ(codeRaisedBy([] { parseSerialSettings("115200,N,8,1"); }), err::BadFileName);
  EXPECT_EQ(parseSerialSettings("115200,N,8,1", SpeedRange::WithHighSpeeds).bitsPerSecond, 115200u);
}

}  // namespace
}  // namespace sorvel
