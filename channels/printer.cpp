#include "channels/printer.h"

#include <fcntl.h>

#include <cerrno>

#include "channels/error_map.h"
#include "events/error_locations.h"
#include "events/errors.h"

namespace sorvel {

namespace {

constexpr std::array<const char*, kPrinterCount> kDefaultDevices{"/dev/lp0", "/dev/lp1", "/dev/lp2"};

constexpr char kLineEnd[] = {13, 10};

// Non-blocking: a printer that cannot take a byte now is one that does not
// answer, and the capture must not stop behind it.  No O_CREAT: a printer
// that is not there is not made into a file.
void openDevice(const std::string& path, UniqueFd& device) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_APPEND | O_CLOEXEC);
  if (fd < 0) raiseError(err::DeviceTimeout, loc::WritePrinterOpen);
  device.reset(fd);
}

void sendByte(int fd, char byte) {
  const ssize_t sent = writeRetrying(fd, &byte, 1);
  if (sent == 1) return;
  const std::uint8_t status = sent < 0 ? printerStatusForErrno(errno) : printer_status::TimeOut;
  raiseError(errorForPrinterStatus(status), loc::WritePrinterStatus);
}

}  // namespace

PrinterDevices defaultPrinterDevices() {
  PrinterDevices devices;
  for (std::size_t i = 0; i < devices.size(); ++i) devices.at(i) = kDefaultDevices.at(i);
  return devices;
}

void Printers::sendLineEnd(int fd, std::uint16_t& column) {
  for (char byte : kLineEnd) sendByte(fd, byte);
  column = 0;
}

void Printers::write(int printer, UniqueFd& device, std::string_view bytes) {
  if (bytes.empty()) return;  // nothing to send: the device is not needed
  if (!device) openDevice(devicePath(printer), device);
  const int fd = device.get();
  std::uint16_t& column = columns_.at(index(printer));
  if (column + bytes.size() > kPrinterWidth) sendLineEnd(fd, column);
  for (char byte : bytes) {
    sendByte(fd, byte);
    if (++column == kPrinterWidth) sendLineEnd(fd, column);
  }
}

}  // namespace sorvel
