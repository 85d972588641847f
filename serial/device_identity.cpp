#include "serial/device_identity.h"

#include <filesystem>
#include <fstream>

namespace sorvel {

namespace {

namespace fs = std::filesystem;

// A sysfs attribute's value without its new line; empty when unreadable.
std::string attribute(const fs::path& file) {
  std::ifstream in(file);
  std::string value;
  std::getline(in, value);
  return value;
}

// The tty's device is the interface (or the port below it); the USB device
// holding idVendor and idProduct lies a few directories up.
fs::path usbDeviceOf(const fs::path& ttyDevice, const fs::path& sysfs) {
  std::error_code failed;
  fs::path at = fs::canonical(ttyDevice, failed);
  if (failed) return {};
  const fs::path root = fs::weakly_canonical(sysfs, failed);
  for (; !at.empty() && at != root && at != at.root_path(); at = at.parent_path()) {
    if (fs::exists(at / "idVendor", failed) && fs::exists(at / "idProduct", failed)) return at;
  }
  return {};
}

}  // namespace

DeviceIdentity identifyDevice(const std::string& path, const std::string& sysfs) {
  DeviceIdentity identity;
  std::error_code failed;
  const fs::path node = fs::canonical(path, failed);
  if (failed) return identity;
  identity.node = node.string();
  const fs::path usb = usbDeviceOf(fs::path(sysfs) / "class/tty" / node.filename() / "device", sysfs);
  if (usb.empty()) return identity;
  identity.usb = attribute(usb / "idVendor") + ":" + attribute(usb / "idProduct");
  identity.serial = attribute(usb / "serial");
  return identity;
}

}  // namespace sorvel
