#pragma once
// After a failure of the line whose device is gone or not yet usable, the
// pause of the error handler may end the moment the device is back (or a
// console server accepts again): which failures those are, and what the
// journal says about the device of a pass.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "capture/journal.h"
#include "events/device_watch.h"
#include "events/errors.h"
#include "serial/device_identity.h"
#include "serial/serial_port.h"
#include "serial/termios_port.h"

namespace sorvel {

// A line's failure as its port recorded it, and the path it opened.
struct FailedLine {
  LineFailure failure;
  std::string path;
  int port = 0;  // 1 or 2
};

// The failure the ports recorded, COM1's first; both ports forget theirs, as
// only the latest is the error handler's.
std::optional<FailedLine> takeLineFailureOf(SerialPort& com1, SerialPort& com2);

// What ends the pause early after `code`, when the port says why: a hang-up
// (57), a device not there (68), an open refused (75).  None for every other
// failure (a break, a busy or wrong device, a failure elsewhere): the full
// pause then, however often the path is touched.
std::optional<ReturnSign> returnSignFor(ErrorCode code, LineFailure failure);

// Whether the pause after `code` on a console server's line ends when the
// server accepts a connection again: a lost connection (57, a hang-up) and
// a server that could not be reached (68).  Not a server that closed during
// the open: it accepts at once and closes again, every pause.
bool awaitsServerReturn(ErrorCode code, LineFailure failure);

// The return sign of a console server while its pause lasts: the probe runs
// from the construction (started by the line) to the destruction (`stop`,
// which hands a connection it made to the line's next open).
class ServerReturn {
 public:
  ServerReturn(std::function<bool()> returned, std::function<void()> stop)
      : returned_(std::move(returned)), stop_(std::move(stop)) {}
  ~ServerReturn() {
    if (stop_) stop_();
  }
  ServerReturn(const ServerReturn&) = delete;
  ServerReturn& operator=(const ServerReturn&) = delete;
  bool returned() const { return returned_ && returned_(); }

 private:
  std::function<bool()> returned_;
  std::function<void()> stop_;
};

// node=, usb= and serial= of the device a pass captures from.
void addDeviceFields(JournalLine& line, const DeviceIdentity& identity);

// inotify cannot be had for `path`: the pauses stay two seconds.
// `what` is "line" for a device's return, "file" for the capture file's own watch.
JournalLine watchUnavailableEvent(std::string_view what, std::string_view path, int errnoValue);

}  // namespace sorvel
