#include "serial/termios_port.h"

#include <gtest/gtest.h>

#include <string>

namespace sorvel {
namespace {

struct TermiosCase {
  const char* name;
  std::string settingsText;
  speed_t speed;
  tcflag_t characterSize;
  tcflag_t parity;  // of PARENB | PARODD | CMSPAR
  bool twoStopBits;
};

void PrintTo(const TermiosCase& c, std::ostream* os) { *os << c.name; }

class LineTermios : public ::testing::TestWithParam<TermiosCase> {};

TEST_P(LineTermios, ProgramsFramingSpeedAndARawErrorMarkingLine) {
  const TermiosCase& c = GetParam();
  termios t = lineTermios(parseSerialSettings(c.settingsText));

  EXPECT_EQ(cfgetispeed(&t), c.speed);
  EXPECT_EQ(cfgetospeed(&t), c.speed);
  EXPECT_EQ(t.c_cflag & CSIZE, c.characterSize);
  EXPECT_EQ(t.c_cflag & (PARENB | PARODD | CMSPAR), c.parity);
  EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStopBits);

  // The same for every settings text.
  EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), tcflag_t{CLOCAL | CREAD});
  EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
  EXPECT_EQ(t.c_iflag & (INPCK | PARMRK), tcflag_t{INPCK | PARMRK});
  EXPECT_EQ(t.c_iflag & (IGNPAR | IGNBRK | BRKINT | ISTRIP | IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR),
            0u);
  EXPECT_EQ(t.c_lflag & (ECHO | ECHONL | ICANON | ISIG | IEXTEN), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_cc[VMIN], 1);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, LineTermios,
    ::testing::Values(TermiosCase{"defaults", "", B300, CS7, PARENB, true},
                      TermiosCase{"program_default", "4800,N,8,1,DS0,CS0,CD0", B4800, CS8, 0, false},
                      TermiosCase{"speed_75", "75,O,5", B75, CS5, PARENB | PARODD, false},
                      TermiosCase{"speed_110", "110,E,6", B110, CS6, PARENB, false},
                      TermiosCase{"speed_150", "150,M,7", B150, CS7, PARENB | CMSPAR | PARODD, true},
                      TermiosCase{"speed_600", "600,S,8,1", B600, CS8, PARENB | CMSPAR, false},
                      TermiosCase{"speed_1200", "1200,N,8,2", B1200, CS8, 0, true},
                      TermiosCase{"speed_1800", "1800", B1800, CS7, PARENB, true},
                      TermiosCase{"speed_2400", "2400", B2400, CS7, PARENB, true},
                      TermiosCase{"speed_9600", "9600,N,7,1", B9600, CS7, 0, false}),
    [](const ::testing::TestParamInfo<TermiosCase>& info) { return std::string(info.param.name); });

TEST(LineTermios, EveryDivisorOfTheSpeedTableHasATermiosSpeed) {
  for (const SpeedEntry& entry : speedTable) {
    EXPECT_TRUE(speedForDivisor(entry.divisor).has_value()) << entry.bitsPerSecond;
  }
  EXPECT_FALSE(speedForDivisor(6).has_value());
}

}  // namespace
}  // namespace sorvel
