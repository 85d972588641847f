#pragma once
// The three printers: each is the device that SORVEL_LPTn names (default
// /dev/lp0../dev/lp2), opened at a channel's first write, with a carriage
// return and line feed after every 80 bytes of a line.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/fd.h"

namespace sorvel {

inline constexpr int kPrinterCount = 3;
inline constexpr std::uint16_t kPrinterWidth = 80;

// The device file of printer 1..3.
std::string printerDevicePath(int printer);

// The line position of each printer, kept for the whole run.
class Printers {
 public:
  // Sends one item to printer 1..3 through `device`, which is opened here
  // when it is not open yet.  Raises 24 (cannot be opened, does not take a
  // byte), 57 (I/O error) or 27 (out of paper); the rest is then not sent.
  void write(int printer, UniqueFd& device, std::string_view bytes);

  std::uint16_t column(int printer) const { return columns_.at(printer - 1); }

 private:
  static void sendLineEnd(int fd, std::uint16_t& column);

  std::array<std::uint16_t, kPrinterCount> columns_{};
};

}  // namespace sorvel
