// Fuzz target for the serial settings parser: any text either is rejected or
// gives settings that a port can be programmed with, and allowing the high
// speeds changes nothing for a text the standard rules take.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "events/errors.h"
#include "serial/settings.h"

namespace {

// Parses the same text with the default speeds, with the high speeds allowed, and through the
// parser that raises, then compares the three outcomes. A text the default rules reject ends
// there. An accepted one has its derived fields checked against each other, and a broken rule
// aborts the process.
void check(bool condition) {
  if (!condition) std::abort();
}

bool speedInTable(std::uint32_t bitsPerSecond, std::uint16_t divisor) {
  return std::any_of(
      std::begin(sorvel::speedTable), std::end(sorvel::speedTable),
      [&](const sorvel::SpeedEntry& e) { return e.bitsPerSecond == bitsPerSecond && e.divisor == divisor; });
}

// Works both ways: a required line with timeout 0 fails, and so does a timeout on a line not
// required.
void checkLineAgrees(bool required, std::uint16_t timeout) { check(required == (timeout != 0)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sorvel;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto settings = tryParseSerialSettings(text);
  auto withHighSpeeds = tryParseSerialSettings(text, SpeedRange::WithHighSpeeds);
  if (settings) check(withHighSpeeds == settings);
  // With high speeds a speed outside the table is a number of its own, its
  // divisor exact or none.
  if (withHighSpeeds && isSpeedOfItsOwn(withHighSpeeds->bitsPerSecond)) {
    const std::uint32_t speed = withHighSpeeds->bitsPerSecond;
    check(speed >= 50 && speed <= 4000000);
    const bool exact = speed <= 115200 && 115200 % speed == 0;
    check(withHighSpeeds->divisor == (exact ? 115200 / speed : 0));
  } else if (withHighSpeeds) {
    check(speedInTable(withHighSpeeds->bitsPerSecond, withHighSpeeds->divisor));
  }

  bool raised = false;
  try {
    parseSerialSettings(text);
  } catch (const RaisedError& e) {
    check(e.code == err::BadFileName);
    raised = true;
  }
  check(raised == !settings.has_value());
  if (!settings) return 0;

  check(speedInTable(settings->bitsPerSecond, settings->divisor));
  check(!speedEntryFor(settings->bitsPerSecond)->needsHighSpeed);
  unsigned dataBits = 5u + (settings->lineControl & line_control::WordLengthMask);
  check(settings->dataMask == (1u << dataBits) - 1u);
  unsigned parity = settings->lineControl & line_control::ParityMask;
  check(parity == 0x00 || parity == 0x08 || parity == 0x18 || parity == 0x28 || parity == 0x38);
  check((settings->lineControl & 0xC0) == 0);

  check((settings->requiredLines & ~(modem_status::Cts | modem_status::Dsr | modem_status::Dcd)) == 0);
  checkLineAgrees(settings->requiredLines & modem_status::Cts, settings->ctsTimeout);
  checkLineAgrees(settings->requiredLines & modem_status::Dsr, settings->dsrTimeout);
  checkLineAgrees(settings->requiredLines & modem_status::Dcd, settings->cdTimeout);
  check(settings->openWait == std::max({settings->ctsTimeout, settings->dsrTimeout, settings->cdTimeout}));
  check((settings->modemControl | modem_control::Rts) ==
        (modem_control::Dtr | modem_control::Rts | modem_control::Out2));
  return 0;
}
