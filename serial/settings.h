#pragma once
// The serial settings text ("4800,N,8,1,DS0,CS0,CD0", the name after "COMn:")
// parsed into the line's speed, framing, modem lines and waits.  Pure code: the
// open programs termios from the result, nothing here touches a device.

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
  std::uint16_t divisor = 384;      // 115200 / speed: 300 bit/s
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

// One row of the speed table: bit/s, divisor, and whether the speed alone
// selects two stop bits.
struct SpeedEntry {
  std::uint16_t bitsPerSecond;
  std::uint16_t divisor;
  bool twoStopBits;
};

inline constexpr SpeedEntry speedTable[] = {
    {75, 1536, false}, {110, 1047, false}, {150, 768, true}, {300, 384, true}, {600, 192, true},
    {1200, 96, true},  {1800, 64, true},   {2400, 48, true}, {4800, 24, true}, {9600, 12, true},
};

// The settings, or nullopt when the text is malformed.  `text` is upper case.
std::optional<SerialSettings> tryParseSerialSettings(std::string_view text);

// The same, raising 64 (bad file name) for a malformed text.
SerialSettings parseSerialSettings(std::string_view text);

}  // namespace sorvel
