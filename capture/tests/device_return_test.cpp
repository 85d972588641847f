/*
 * Pins down which failures give a sign that ends the pause early, and what a journal line says
 * about the device. returnSignFor is run over a table of error code and line failure pairs; the
 * journal helpers are checked by searching the text of the finished line, with the new line
 * included where a field must come last.
 */
#include "capture/device_return.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace sorvel {
namespace {

// Code and line failure decide together: DeviceIoError gives EntryChanges with HungUp but nothing
// with None, and AccessDenied gives a sign with AccessRefused but none with NameMissing. A change
// that looks at only one of the two breaks some row.
TEST(ReturnSign, OnlyADeviceGoneOrNotYetUsableEndsThePauseEarly) {
  struct Case {
    ErrorCode code;
    LineFailure failure;
    std::optional<ReturnSign> sign;
  };
  const Case cases[] = {
      {err::DeviceIoError, LineFailure::HungUp, ReturnSign::EntryChanges},
      {err::DeviceUnavailable, LineFailure::NameMissing, ReturnSign::PathExists},
      {err::DeviceUnavailable, LineFailure::NoDevice, ReturnSign::EntryChanges},
      {err::AccessDenied, LineFailure::AccessRefused, ReturnSign::EntryChanges},
      // A break, framing error or overrun is 57 with no hang-up.
      {err::DeviceIoError, LineFailure::None, std::nullopt},
      // Not a tty, EIO, busy: a device that is there and fails.
      {err::DeviceUnavailable, LineFailure::Other, std::nullopt},
      {err::FileAlreadyOpen, LineFailure::Other, std::nullopt},
      // The capture file refused (75) after an earlier failure of the line.
      {err::AccessDenied, LineFailure::NameMissing, std::nullopt},
      {err::DiskFull, LineFailure::HungUp, std::nullopt},
      {err::BadFileName, LineFailure::Other, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(returnSignFor(c.code, c.failure), c.sign) << "code " << int{c.code};
  }
}

TEST(DeviceJournal, NamesTheNodeAndOnlyTheUsbFieldsThatAreKnown) {
  JournalLine usb("capture");
  addDeviceFields(usb, DeviceIdentity{"/dev/ttyUSB1", "0403:6001", "A10K1234"});
  EXPECT_NE(usb.text().find(" node=/dev/ttyUSB1 usb=0403:6001 serial=A10K1234\n"), std::string::npos)
      << usb.text();
  JournalLine pty("capture");
  addDeviceFields(pty, DeviceIdentity{"/dev/pts/3", "", ""});
  // The new line straight after the node proves that no serial= follows either.
  EXPECT_NE(pty.text().find(" node=/dev/pts/3\n"), std::string::npos) << pty.text();
  EXPECT_EQ(pty.text().find("usb="), std::string::npos);
}

TEST(DeviceJournal, AMissingWatchIsNamedWithItsErrnoByName) {
  const std::string text = watchUnavailableEvent("line", "/dev/serial/by-id/usb-X", ENOSPC).text();
  EXPECT_NE(text.find("event=watch-unavailable what=line path=/dev/serial/by-id/usb-X errno=ENOSPC\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace sorvel
