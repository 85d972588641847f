#include "capture/device_return.h"

#include <algorithm>

#include "platform/errno_name.h"

namespace sorvel {

std::optional<FailedLine> takeLineFailureOf(SerialPort& com1, SerialPort& com2) {
  std::optional<FailedLine> failed;
  for (SerialPort* port : {&com1, &com2}) {
    const LineFailure failure = port->takeLastFailure();
    if (failure != LineFailure::None && !failed)
      failed = FailedLine{failure, port->devicePath(), port->portNumber()};
  }
  return failed;
}

namespace {

struct ReturnRule {
  ErrorCode code;
  LineFailure failure;
  ReturnSign sign;
};

// A node that lingers for a moment after a hang-up, or is there with no
// device or no access yet, must change before it is worth a new pass; a name
// that was missing is worth one as soon as it resolves.
constexpr ReturnRule returnRules[] = {
    {err::DeviceIoError, LineFailure::HungUp, ReturnSign::EntryChanges},
    {err::DeviceUnavailable, LineFailure::NameMissing, ReturnSign::PathExists},
    {err::DeviceUnavailable, LineFailure::NoDevice, ReturnSign::EntryChanges},
    {err::AccessDenied, LineFailure::AccessRefused, ReturnSign::EntryChanges},
};

}  // namespace

std::optional<ReturnSign> returnSignFor(ErrorCode code, LineFailure failure) {
  const auto* rule = std::find_if(std::begin(returnRules), std::end(returnRules), [&](const ReturnRule& r) {
    return r.code == code && r.failure == failure;
  });
  if (rule == std::end(returnRules)) return std::nullopt;
  return rule->sign;
}

bool awaitsServerReturn(ErrorCode code, LineFailure failure) {
  return (code == err::DeviceIoError && failure == LineFailure::HungUp) ||
         (code == err::DeviceUnavailable && failure == LineFailure::NoDevice);
}

void addDeviceFields(JournalLine& line, const DeviceIdentity& identity) {
  if (!identity.node.empty()) line.field("node", identity.node);
  if (!identity.usb.empty()) line.field("usb", identity.usb);
  if (!identity.serial.empty()) line.field("serial", identity.serial);
}

JournalLine watchUnavailableEvent(std::string_view what, std::string_view path, int errnoValue) {
  JournalLine event("watch-unavailable");
  event.field("what", what).field("path", path).field("errno", errnoName(errnoValue));
  return event;
}

}  // namespace sorvel
