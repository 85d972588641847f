#include "serial/termios_port.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#include "events/testing/raised.h"
#include "platform/line_speed.h"
#include "platform/testing/pty.h"
#include "serial/tests/pty.h"

namespace sorvel {
namespace {

struct TermiosCase {
  const char* name;
  std::string settingsText;
  speed_t speed;
  tcflag_t characterSize;
  // None is 0, even PARENB, odd PARENB | PARODD. CMSPAR turns the last two into space and mark.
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
  // With PARMRK on and IGNPAR off, a byte with a parity or framing error is read as 0xFF, 0, byte.
  // As ISTRIP is off, a real 0xFF is read doubled, so the two can be told apart. With IGNBRK and
  // BRKINT off, a break is read as 0xFF, 0, 0.
  EXPECT_EQ(t.c_iflag & (INPCK | PARMRK), tcflag_t{INPCK | PARMRK});
  EXPECT_EQ(t.c_iflag & (IGNPAR | IGNBRK | BRKINT | ISTRIP | IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR),
            0u);
  EXPECT_EQ(t.c_lflag & (ECHO | ECHONL | ICANON | ISIG | IEXTEN), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  // With ICANON off, this makes a blocking read wait for at least one byte; at 0 a read could
  // return no bytes, which looks like a hangup.
  EXPECT_EQ(t.c_cc[VMIN], 1);
}

// Where the text gives no stop bits the speed decides them: 75 and 110 give one, while 150, 1800
// and 2400 give two.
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

// The termios speed of every speed of the rules, each written out here.
struct SpeedOnLine {
  std::uint32_t bitsPerSecond;
  speed_t speed;
};

constexpr SpeedOnLine speedsOnLine[] = {
    {75, B75},           {110, B110},         {150, B150},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},       {9600, B9600},
    {19200, B19200},     {38400, B38400},     {57600, B57600},     {115200, B115200},   {230400, B230400},
    {460800, B460800},   {921600, B921600},   {1000000, B1000000}, {1500000, B1500000}, {2000000, B2000000},
    {3000000, B3000000}, {4000000, B4000000},
};

std::string settingsAt(std::uint32_t bitsPerSecond) { return std::to_string(bitsPerSecond) + ",N,8,1"; }

TEST(LineTermios, EverySpeedOfTheRulesIsItsOwnTermiosSpeed) {
  for (const SpeedOnLine& s : speedsOnLine) {
    termios t = lineTermios(parseSerialSettings(settingsAt(s.bitsPerSecond), SpeedRange::WithHighSpeeds));
    EXPECT_EQ(cfgetispeed(&t), s.speed) << s.bitsPerSecond;
    EXPECT_EQ(cfgetospeed(&t), s.speed) << s.bitsPerSecond;
  }
}

// A speed of no bits would hang the line up (B0): no open programs it.
TEST(LineTermios, ASpeedOfNoBitsIs64) {
  SerialSettings settings;
  settings.bitsPerSecond = 0;
  EXPECT_EQ(testing::codeRaisedBy([&] { lineTermios(settings); }), err::BadFileName);
}

// Speeds without a B constant are set by number on the open line (termios2);
// the termios holds a stand-in until then, never B0, which would hang it up.
TEST(LineTermios, ASpeedOutsideTheTableIsProgrammedByNumber) {
  SerialSettings settings;
  settings.bitsPerSecond = 14400;
  EXPECT_TRUE(isSpeedOfItsOwn(settings.bitsPerSecond));
  const termios t = lineTermios(settings);
  EXPECT_NE(cfgetospeed(&t), B0);
  EXPECT_FALSE(isSpeedOfItsOwn(9600));
}

// A pty takes any speed value: each is set by number and read back from the
// far side, as the kernel holds it.
TEST(TermiosPortOnPty, SpeedsWithoutABConstantAreSetByNumberAndReadBack) {
  testing::Pty pty;
  for (std::uint32_t speed : {74880u, 250000u, 500000u, 576000u, 23040u, 14400u, 50u}) {
    SCOPED_TRACE(speed);
    TermiosPort port = TermiosPort::open(pty.slavePath());
    const SerialSettings settings = parseSerialSettings(settingsAt(speed), SpeedRange::WithHighSpeeds);
    ASSERT_EQ(settings.bitsPerSecond, speed);
    port.apply(lineTermios(settings), settings.bitsPerSecond);
    UniqueFd side = pty.openSlave(O_NONBLOCK);
    EXPECT_EQ(lineSpeed(side.get()), speed);
    const termios held = testing::termiosOf(side.get());
    EXPECT_EQ(held.c_cflag & CSIZE, tcflag_t{CS8}) << "the rest of the settings stay as programmed";
    EXPECT_EQ(held.c_iflag & (INPCK | PARMRK), tcflag_t{INPCK | PARMRK});
    port.closeQuietly();
  }
}

// A driver that reports the speed it achieved is taken at its word within
// 2 %: the kernel's own margin for a speed's standard name.
TEST(SpeedKept, ASpeedByNumberIsKeptWithinTwoPercent) {
  struct Case {
    std::uint32_t programmed;
    std::uint32_t readBack;
    bool kept;
  };
  constexpr Case cases[] = {
      {74880, 74880, true},  {74880, 76377, true},     {74880, 73383, true},    {74880, 76378, false},
      {74880, 73382, false}, {250000, 255000, true},   {250000, 255001, false}, {250000, 0, false},
      {250000, 9600, false}, {500000, 4000000, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(speedKept(c.programmed, c.readBack), c.kept) << c.programmed << " read back as " << c.readBack;
  }
}

// A pty keeps whatever speed it is given, so every one is programmed and read
// back from the far side of the line.
TEST(TermiosPortOnPty, EverySpeedIsProgrammedAndReadBack) {
  testing::Pty pty;
  for (const SpeedOnLine& s : speedsOnLine) {
    SCOPED_TRACE(s.bitsPerSecond);
    TermiosPort port = TermiosPort::open(pty.slavePath());
    port.apply(lineTermios(parseSerialSettings(settingsAt(s.bitsPerSecond), SpeedRange::WithHighSpeeds)));
    UniqueFd side = pty.openSlave(O_NONBLOCK);
    termios held{};
    ASSERT_EQ(::tcgetattr(side.get(), &held), 0);
    EXPECT_EQ(cfgetispeed(&held), s.speed);
    EXPECT_EQ(cfgetospeed(&held), s.speed);
    // The next round opens the same path, so this port has to let go of it first.
    port.closeQuietly();
  }
}

// What a driver does with a speed it cannot make: it keeps another one and
// tcsetattr still succeeds.  Only the speed decides; the pty's dropped
// CSIZE and PARENB and any other flag a driver adjusts do not.
TEST(SpeedKept, OnlyASpeedThatDiffersFromTheProgrammedOneIsRefused) {
  termios programmed = lineTermios(parseSerialSettings("4000000,E,7,1", SpeedRange::WithHighSpeeds));

  termios same = programmed;
  same.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  same.c_cflag |= CS8;
  same.c_iflag &= ~static_cast<tcflag_t>(PARMRK);
  EXPECT_TRUE(speedKept(programmed, same));

  termios fellBack = programmed;
  ::cfsetispeed(&fellBack, B9600);
  ::cfsetospeed(&fellBack, B9600);
  EXPECT_FALSE(speedKept(programmed, fellBack));

  // A speed set through cfsetispeed alone is enough, and nearness does not count: 3000000 in place
  // of 4000000 is refused.
  termios closest = programmed;
  ::cfsetispeed(&closest, B3000000);
  EXPECT_FALSE(speedKept(programmed, closest));
}

// A line as a shell leaves it echoes what it receives: between the open and
// the program's settings, nothing may go back out.
TEST(TermiosPortOnPty, TheOpenSilencesTheLineAtOnceAndKeepsWhatItFound) {
  testing::Pty pty;
  UniqueFd shell = pty.openSlave(O_NONBLOCK);
  const termios before = testing::setFoundSettings(shell.get());
  // If the found line did not echo, the checks below would pass without open() doing anything, so
  // the test ends here in that case.
  ASSERT_NE(before.c_lflag & ECHO, 0u);

  TermiosPort line = TermiosPort::open(pty.slavePath());
  const termios now = testing::termiosOf(shell.get());
  EXPECT_EQ(now.c_lflag & (ECHO | ICANON | ISIG), 0u);
  EXPECT_EQ(cfgetospeed(&now), B600) << "the framing waits for the program's own settings";
  EXPECT_NE(line.found().c_lflag & ECHO, 0u) << "the end puts back what was found";

  pty.send("boot loader 1.0\r\n");
  // An echo would come back on the pty's master side, so an empty read after 200 ms shows that the
  // line kept silent.
  EXPECT_TRUE(pty.readFromLine(1, std::chrono::milliseconds(200)).empty()) << "the line echoed its input";
}

TEST(TermiosPortOnPty, ALineAnotherProgramHoldsKeepsItsSettings) {
  testing::Pty pty;
  UniqueFd other = pty.openSlave(O_NONBLOCK);
  // flock ties the lock to the open file description, so it also conflicts with a second open in
  // the same process, which lets one test play both programs. LOCK_NB makes the call fail at once
  // instead of waiting.
  ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
  const termios held = testing::setFoundSettings(other.get());

  // The refusal has to come before the line is silenced; otherwise ECHO would be gone from the
  // c_lflag compared below.
  EXPECT_EQ(testing::codeRaisedBy([&] { TermiosPort::open(pty.slavePath()); }), err::FileAlreadyOpen);
  const termios after = testing::termiosOf(other.get());
  EXPECT_EQ(after.c_lflag, held.c_lflag);
  EXPECT_EQ(after.c_iflag, held.c_iflag);
  EXPECT_EQ(after.c_oflag, held.c_oflag);
}

struct OpenFailureCase {
  int errnoValue;
  LineFailure failure;
};

TEST(LineOpenFailure, TellsAMissingOrRefusedDeviceFromOneThatFailsOtherwise) {
  constexpr OpenFailureCase cases[] = {
      {ENOENT, LineFailure::NameMissing},   {ENOTDIR, LineFailure::NameMissing},
      {ENXIO, LineFailure::NoDevice},       {ENODEV, LineFailure::NoDevice},
      {EACCES, LineFailure::AccessRefused}, {EPERM, LineFailure::Other},
      {EBUSY, LineFailure::Other},          {EIO, LineFailure::Other},
      {ENOTTY, LineFailure::Other},         {EISDIR, LineFailure::Other},
      {ELOOP, LineFailure::NameMissing},
  };
  for (const OpenFailureCase& c : cases) {
    EXPECT_EQ(lineOpenFailure(c.errnoValue), c.failure) << "errno " << c.errnoValue;
  }
}

// The modem-line calls a port makes, as a test sees them: a pty has no
// modem lines to read back.
struct RecordedModemCalls : ModemLineCalls {
  int raised = 0;
  int dropped = 0;
  int drops = 0;
  void raise(int /*fd*/, int lines) noexcept override { raised |= lines; }
  void drop(int /*fd*/, int lines) noexcept override {
    dropped |= lines;
    ++drops;
  }
};

bool hupclOn(int fd) { return (testing::termiosOf(fd).c_cflag & HUPCL) != 0; }

// Without --no-reset the port drops DTR and RTS at every quiet close and
// leaves HUPCL on, so the kernel drops them at the last close too; with it,
// neither: HUPCL goes off at the open, before anything can fail, and no
// close (quiet, failed open, the end's restore) drops a line.
TEST(TermiosPortOnPty, KeepingTheModemLinesNeverDropsThemAndClearsHupcl) {
  struct Case {
    const char* name;
    bool keep;
    bool hupclAfterApply;
    int droppedAtClose;
  };
  constexpr Case cases[] = {
      {"as always", false, true, TIOCM_DTR | TIOCM_RTS},
      {"--no-reset", true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Pty pty;
    UniqueFd side = pty.openSlave(O_NONBLOCK);  // keeps the slave's settings for reading
    termios found = testing::termiosOf(side.get());
    found.c_cflag |= HUPCL;
    ASSERT_EQ(::tcsetattr(side.get(), TCSANOW, &found), 0);

    RecordedModemCalls calls;
    TermiosPort port = TermiosPort::open(pty.slavePath(), nullptr, LineHandling{c.keep, &calls});
    EXPECT_EQ(hupclOn(side.get()), !c.keep) << "at the open";
    port.apply(lineTermios(parseSerialSettings("9600,N,8,1,DS0,CS0,CD0")));
    EXPECT_EQ(hupclOn(side.get()), c.hupclAfterApply);
    port.driveModemLines(modem_control::Dtr | modem_control::Rts);
    EXPECT_EQ(calls.raised, TIOCM_DTR | TIOCM_RTS) << "both are raised at the open either way";
    EXPECT_EQ(calls.drops, 0);
    port.closeQuietly();
    EXPECT_EQ(calls.dropped, c.droppedAtClose);
    EXPECT_EQ(hupclOn(side.get()), c.hupclAfterApply) << "after the quiet close";

    // The end puts back what was found, HUPCL on, unless that would drop them.
    TermiosPort last = TermiosPort::open(pty.slavePath(), nullptr, LineHandling{c.keep, &calls});
    last.closeRestoring(&found);
    EXPECT_EQ(hupclOn(side.get()), !c.keep) << "after the end's restore";
    EXPECT_EQ(calls.dropped, c.droppedAtClose);
  }
}

// RS asks for RTS off; a port that keeps its lines drops none, not even then.
TEST(TermiosPortOnPty, KeepingTheModemLinesOutweighsRs) {
  testing::Pty pty;
  RecordedModemCalls calls;
  TermiosPort port = TermiosPort::open(pty.slavePath(), nullptr, LineHandling{true, &calls});
  port.driveModemLines(parseSerialSettings("9600,N,8,1,RS").modemControl);
  EXPECT_EQ(calls.raised, TIOCM_DTR);
  EXPECT_EQ(calls.drops, 0);
  port.closeQuietly();
  EXPECT_EQ(calls.drops, 0);
}

// A symbolic link that loops leads to no device: 68, as a missing one, and
// the wait for the device watches the name.
TEST(TermiosPortOpen, ASymbolicLinkLoopIsADeviceThatIsNotThere) {
  testing::TempDir dir;
  const std::string a = (dir.path() / "a").string();
  const std::string b = (dir.path() / "b").string();
  ASSERT_EQ(::symlink(b.c_str(), a.c_str()), 0);
  ASSERT_EQ(::symlink(a.c_str(), b.c_str()), 0);
  LineFailure failure = LineFailure::None;
  EXPECT_EQ(testing::codeRaisedBy([&] { TermiosPort::open(a, &failure); }), err::DeviceUnavailable);
  EXPECT_EQ(failure, LineFailure::NameMissing);
}

}  // namespace
}  // namespace sorvel
