#pragma once
// Which device a serial path named when it was opened: the node it resolved
// to and, for a USB adapter, its vendor, product and serial number as sysfs
// gives them, so that a renumbered or swapped adapter shows in the journal.

#include <string>

namespace sorvel {

struct DeviceIdentity {
  std::string node;    // the resolved path (/dev/ttyUSB1); empty when it does not resolve
  std::string usb;     // "0403:6001", empty when the device is no USB one
  std::string serial;  // the USB device's serial number, empty when it has none
};

// `sysfs` is where sysfs is mounted (tests give a tree of their own).
DeviceIdentity identifyDevice(const std::string& path, const std::string& sysfs = "/sys");

}  // namespace sorvel
