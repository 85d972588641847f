/*
 * Builds a miniature sysfs and /dev tree in a temporary directory and checks what identifyDevice
 * makes of paths into it. The fixture's constructor lays out the nodes, attributes and links
 * before a test body runs, and each call is handed both the device path and the sysfs root, so the
 * machine's own devices play no part. Results are compared as strings, where an empty one means
 * that nothing was found.
 */
#include "serial/device_identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/testing/temp_dir.h"

namespace sorvel {
namespace {

namespace fs = std::filesystem;

// An output stream does not create directories, so the parents come first. The value ends in a
// newline, which identifyDevice must strip for "0403:6001" to match.
void writeAttribute(const fs::path& file, const std::string& value) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << value << '\n';
}

// A small sysfs and /dev as the kernel and udev lay them out: a USB serial
// converter whose port sits below its interface, a modem-class device whose
// interface is the tty's device, an on-board UART and a pty.
class FakeSysfs : public ::testing::Test {
 protected:
  FakeSysfs() {
    const fs::path devices = root() / "sys/devices/pci0000:00/0000:00:14.0/usb1";
    // The device link ends two levels below the directory holding the ids, so a lookup has to
    // climb from ttyUSB1 through 1-2:1.0 to 1-2.
    makeTty("ttyUSB1", devices / "1-2/1-2:1.0/ttyUSB1");
    writeAttribute(devices / "1-2/idVendor", "0403");
    writeAttribute(devices / "1-2/idProduct", "6001");
    writeAttribute(devices / "1-2/serial", "A10K1234");
    // Here the climb is one level, and 1-3 gets no serial attribute: the expected serial is empty
    // although the ids are found.
    makeTty("ttyACM0", devices / "1-3/1-3:1.0");
    writeAttribute(devices / "1-3/idVendor", "2341");
    writeAttribute(devices / "1-3/idProduct", "0043");
    makeTty("ttyS0", root() / "sys/devices/platform/serial8250");
    makeNode("pts/3");
    fs::create_directories(root() / "dev/serial/by-id");
    fs::create_symlink("../../ttyUSB1", root() / "dev/serial/by-id/usb-FTDI_FT232R_A10K1234-if00-port0");
  }

  fs::path root() const { return dir.path(); }
  std::string sysfs() const { return (root() / "sys").string(); }
  std::string dev(const std::string& name) const { return (root() / "dev" / name).string(); }

  void makeTty(const std::string& name, const fs::path& device) {
    fs::create_directories(device);
    fs::create_directories(root() / "sys/class/tty" / name);
    fs::create_symlink(device, root() / "sys/class/tty" / name / "device");
    makeNode(name);
  }
  // A regular file takes the place of the character device; its content, a lone newline, does not
  // matter.
  void makeNode(const std::string& name) { writeAttribute(root() / "dev" / name, ""); }

  testing::TempDir dir{"sysfs"};
};

TEST_F(FakeSysfs, NamesTheNodeAndTheUsbDeviceBehindEachKindOfLine) {
  struct Case {
    std::string path;
    std::string node;
    std::string usb;
    std::string serial;
  };
  const Case cases[] = {
      {dev("ttyUSB1"), dev("ttyUSB1"), "0403:6001", "A10K1234"},
      {dev("serial/by-id/usb-FTDI_FT232R_A10K1234-if00-port0"), dev("ttyUSB1"), "0403:6001", "A10K1234"},
      {dev("ttyACM0"), dev("ttyACM0"), "2341:0043", ""},
      {dev("ttyS0"), dev("ttyS0"), "", ""},
      {dev("pts/3"), dev("pts/3"), "", ""},
      {dev("ttyUSB7"), "", "", ""},
  };
  for (const Case& c : cases) {
    const DeviceIdentity identity = identifyDevice(c.path, sysfs());
    EXPECT_EQ(identity.node, c.node) << c.path;
    EXPECT_EQ(identity.usb, c.usb) << c.path;
    EXPECT_EQ(identity.serial, c.serial) << c.path;
  }
}

// ttyS0 has no ids along its own path, so a climb that went on past the sys directory would reach
// these two files and answer "dead:beef".
TEST_F(FakeSysfs, TheWalkUpStopsAtTheSysfsRoot) {
  // idVendor above the sysfs root is no USB device's.
  writeAttribute(root() / "idVendor", "dead");
  writeAttribute(root() / "idProduct", "beef");
  EXPECT_EQ(identifyDevice(dev("ttyS0"), sysfs()).usb, "");
}

}  // namespace
}  // namespace sorvel
