#pragma once
// The serial settings text ("4800,N,8,1,DS0,CS0,CD0", the name after "COMn:")
// parsed into the line's speed, framing, modem lines and waits.  Pure code: the
// open programs termios from the result, nothing here touches a device.

#include <termios.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace sorvel {

// Bits of SerialSettings::lineControl (word length, stop bits, parity).
namespace line_control {
inline constexpr std::uint8_t WordLengthMask = 0x03;  // 0 = 5 bits .. 3 = 8 bits
inline constexpr std::uint8_t TwoStopBits = 0x04;
inline constexpr std::uint8_t ParityMask = 0x38;
inline constexpr std::uint8_t ParityEnable = 0x08;
inline constexpr std::uint8_t EvenParity = 0x10;
inline constexpr std::uint8_t StickParity = 0x20;
}  // namespace line_control

// Bits of SerialSettings::requiredLines (modem status lines).
namespace modem_status {
inline constexpr std::uint8_t Cts = 0x10;
inline constexpr std::uint8_t Dsr = 0x20;
inline constexpr std::uint8_t Dcd = 0x80;
}  // namespace modem_status

// Bits of SerialSettings::modemControl (lines the program drives).
namespace modem_control {
inline constexpr std::uint8_t Dtr = 0x01;
inline constexpr std::uint8_t Rts = 0x02;
inline constexpr std::uint8_t Out2 = 0x08;
}  // namespace modem_control

struct SerialSettings {
  std::uint16_t divisor = 384;  // 115200 / speed: 300 bit/s; 0 where that is no whole 16-bit number
  std::uint32_t bitsPerSecond = 300;
  std::uint8_t lineControl = 0x1E;  // 7 data bits, 2 stop bits, even parity
  std::uint8_t dataMask = 0x7F;
  std::uint8_t requiredLines = modem_status::Cts | modem_status::Dsr;
  std::uint8_t modemControl = modem_control::Dtr | modem_control::Rts | modem_control::Out2;
  std::uint16_t openWait = 1000;  // ms, the largest of the three timeouts
  std::uint16_t ctsTimeout = 1000;
  std::uint16_t dsrTimeout = 1000;
  std::uint16_t cdTimeout = 0;
  bool lineFeedFlag = false;  // a line end written to the port is CR LF
  bool parityCheck = false;   // parity errors are reported

  bool operator==(const SerialSettings&) const = default;
};

// Which speeds the settings rules take.  The old rules stop at 9600 bit/s
// and stay so by default; --high-speed adds the standard Linux speeds above
// and any other whole number of bit/s from 50 to the table's fastest (74880
// for a boot ROM, 250000 for a printer), which the open sets as a number.
enum class SpeedRange { Standard, WithHighSpeeds };

// One row of the speed table, the one place that knows a speed: bit/s, the
// UART divisor (115200 / speed, 0 where a 16-bit divisor of that clock cannot
// say it), whether the speed alone selects two stop bits, the termios speed,
// and whether the settings rules take it only with high speeds allowed.
struct SpeedEntry {
  std::uint32_t bitsPerSecond;
  std::uint16_t divisor;
  bool twoStopBits;
  speed_t termiosSpeed;
  bool needsHighSpeed;
};

inline constexpr SpeedEntry speedTable[] = {
    {75, 1536, false, B75, false},      {110, 1047, false, B110, false},
    {150, 768, true, B150, false},      {300, 384, true, B300, false},
    {600, 192, true, B600, false},      {1200, 96, true, B1200, false},
    {1800, 64, true, B1800, false},     {2400, 48, true, B2400, false},
    {4800, 24, true, B4800, false},     {9600, 12, true, B9600, false},
    {19200, 6, true, B19200, true},     {38400, 3, true, B38400, true},
    {57600, 2, true, B57600, true},     {115200, 1, true, B115200, true},
    {230400, 0, true, B230400, true},   {460800, 0, true, B460800, true},
    {921600, 0, true, B921600, true},   {1000000, 0, true, B1000000, true},
    {1500000, 0, true, B1500000, true}, {2000000, 0, true, B2000000, true},
    {3000000, 0, true, B3000000, true}, {4000000, 0, true, B4000000, true},
};

// The row of a speed in bit/s, or nullptr for a speed the table lacks.
const SpeedEntry* speedEntryFor(std::uint32_t bitsPerSecond);

// True for a speed that has no termios B constant: the open sets it by
// number (termios2, BOTHER).
inline bool isSpeedOfItsOwn(std::uint32_t bitsPerSecond) { return speedEntryFor(bitsPerSecond) == nullptr; }

// Bits one byte takes on the line: start, data, parity and stop bits.  A
// 5-bit word's "two" stop bits are 1.5 bit times, counted as one, so that
// a rate computed from this is never below the line's.
unsigned bitsPerFrame(const SerialSettings& settings);

// The most bytes a paced read may find waiting in the kernel (of its 4 KiB).
inline constexpr std::size_t kPacedReadBytes = 512;

// How long after a read that got bytes the line may wait before it is read
// again: 10 ms, or less where the line fills kPacedReadBytes sooner, so that
// the kernel's buffer never fills while the reader batches its wake-ups.
std::chrono::nanoseconds readPacing(const SerialSettings& settings);

// The settings, or nullopt when the text is malformed.  `text` is upper case;
// `speeds` says whether the speeds above 9600 are taken.
std::optional<SerialSettings> tryParseSerialSettings(std::string_view text,
                                                     SpeedRange speeds = SpeedRange::Standard);

// The same, raising 64 (bad file name) for a malformed text.
SerialSettings parseSerialSettings(std::string_view text, SpeedRange speeds = SpeedRange::Standard);

}  // namespace sorvel
