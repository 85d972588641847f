#pragma once
// A line's speed as any number of bit/s (termios2 with BOTHER: 74880, 250000,
// 500000 have no B constant), set and read back through TCSETS2/TCGETS2.  A
// file of its own: the kernel's termios2 header and glibc's <termios.h>
// cannot share one translation unit.

#include <cstdint>
#include <optional>

namespace sorvel {

// Sets the input and output speed of the terminal `fd` to `bitsPerSecond`,
// leaving every other setting as it is.  0, or -1 with errno.
int setLineSpeed(int fd, std::uint32_t bitsPerSecond) noexcept;

// The output speed the driver holds now, in bit/s (what it achieved, for a
// driver that reports it); nullopt with errno when it cannot be read.
std::optional<std::uint32_t> lineSpeed(int fd) noexcept;

}  // namespace sorvel
