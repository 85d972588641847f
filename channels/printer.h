#pragma once
// The three printers: each is the device the run names for it ($SORVEL_LPTn
// as capture/main.cpp read it, default /dev/lp0../dev/lp2), opened at a
// channel's first write, with a carriage return and line feed after every
// 80 bytes of a line.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/fd.h"

namespace sorvel {

inline constexpr int kPrinterCount = 3;
inline constexpr std::uint16_t kPrinterWidth = 80;

// The device files of printers 1..3.
using PrinterDevices = std::array<std::string, kPrinterCount>;
PrinterDevices defaultPrinterDevices();

// The devices and the line position of each printer, kept for the whole run.
class Printers {
 public:
  explicit Printers(PrinterDevices devices) : devices_(std::move(devices)) {}

  // The device printer 1..3 opens from now on.
  void nameDevice(int printer, std::string path) { devices_.at(index(printer)) = std::move(path); }
  const std::string& devicePath(int printer) const { return devices_.at(index(printer)); }

  // Sends one item to printer 1..3 through `device`, which is opened here
  // when it is not open yet.  Raises 24 (cannot be opened, does not take a
  // byte), 57 (I/O error) or 27 (out of paper); the rest is then not sent.
  void write(int printer, UniqueFd& device, std::string_view bytes);

  std::uint16_t column(int printer) const { return columns_.at(index(printer)); }

 private:
  static std::size_t index(int printer) { return static_cast<std::size_t>(printer - 1); }
  static void sendLineEnd(int fd, std::uint16_t& column);

  PrinterDevices devices_;
  std::array<std::uint16_t, kPrinterCount> columns_{};
};

}  // namespace sorvel
