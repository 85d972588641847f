#pragma once
// The record of one open channel and the vocabulary that opening one uses:
// the mode letters with their bit values and the device names.  Kept apart
// from the table so the disk-file and printer kinds can work on an entry.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "channels/field_string.h"
#include "platform/fd.h"

namespace sorvel {

using ChannelNumber = std::int16_t;

// The values are bit flags; the tests on them are tests of bits.
enum class ChannelMode : std::uint8_t { Input = 1, Output = 2, Append = 6, Random = 8, Binary = 16 };

constexpr unsigned modeBits(ChannelMode mode) { return static_cast<unsigned>(mode); }
constexpr bool isInputOrBinary(ChannelMode mode) { return (modeBits(mode) & 17u) != 0; }
constexpr bool isOutputAppendOrBinary(ChannelMode mode) { return (modeBits(mode) & 18u) != 0; }
constexpr bool isRandom(ChannelMode mode) { return (modeBits(mode) & 8u) != 0; }

// What the operating system is asked for when a disk file is opened.
enum AccessCode : std::uint8_t { ReadOnly = 0, WriteOnly = 1, ReadWrite = 2 };

struct ModeRow {
  char letter;
  ChannelMode mode;
  AccessCode accessCode;
};

inline constexpr std::array<ModeRow, 5> modeTable{{
    {'A', ChannelMode::Append, WriteOnly},
    {'B', ChannelMode::Binary, ReadWrite},
    {'I', ChannelMode::Input, ReadOnly},
    {'O', ChannelMode::Output, WriteOnly},
    {'R', ChannelMode::Random, ReadWrite},
}};

enum class DeviceCode : std::uint16_t {
  Keyboard = 0,
  Screen = 2,
  Null = 4,
  Printer1 = 6,
  Printer2 = 8,
  Printer3 = 10,
  Com1 = 12,
  Com2 = 14,
  DiskFile = 16,
};

inline constexpr std::size_t kDeviceNameLength = 5;

struct DeviceRow {
  std::string_view name;  // upper case, colon included
  DeviceCode code;
};

// Any other name is a disk file.
inline constexpr std::array<DeviceRow, 8> deviceNameTable{{
    {"KYBD:", DeviceCode::Keyboard},
    {"SCRN:", DeviceCode::Screen},
    {"NULL:", DeviceCode::Null},
    {"LPT1:", DeviceCode::Printer1},
    {"LPT2:", DeviceCode::Printer2},
    {"LPT3:", DeviceCode::Printer3},
    {"COM1:", DeviceCode::Com1},
    {"COM2:", DeviceCode::Com2},
}};

// Printer 1..3 for a printer's code, 0 for any other kind.
constexpr int printerNumber(DeviceCode code) {
  switch (code) {
    case DeviceCode::Printer1:
      return 1;
    case DeviceCode::Printer2:
      return 2;
    case DeviceCode::Printer3:
      return 3;
    default:
      return 0;
  }
}

// Serial port 1 or 2 for a port's code, 0 for any other kind.
constexpr int serialPortNumber(DeviceCode code) {
  switch (code) {
    case DeviceCode::Com1:
      return 1;
    case DeviceCode::Com2:
      return 2;
    default:
      return 0;
  }
}

inline constexpr std::uint16_t kMaxRecordLength = 32735;
inline constexpr std::uint16_t kInputRecordLength = 128;

struct DiskFileState {
  UniqueFd osHandle;
  // 64 bits: a capture file may grow past 4 GiB.
  std::uint64_t filePosition = 0;
  std::uint64_t fileLength = 0;  // Random: in records
  // A FIFO, terminal, device or socket: kept non-blocking, so that a target
  // that stops taking data is waited for in the event loop, not in write(2).
  bool canStall = false;
};

struct ChannelEntry {
  ChannelNumber number = 0;
  DeviceCode deviceCode = DeviceCode::DiskFile;
  ChannelMode mode = ChannelMode::Input;
  AccessCode accessCode = ReadOnly;
  std::uint16_t recordLength = 1;
  bool lineFeed = false;       // serial channels: the port's LF option at open
  std::vector<char> record;    // recordLength bytes, zero at open
  std::size_t recordFill = 0;  // Random: bytes placed by string writes
  DiskFileState disk;          // disk files only
  UniqueFd printerDevice;      // printers: opened at the first write
  FieldViews fieldViews;       // variables bound to the record

  ChannelEntry(ChannelNumber n, DeviceCode code, ChannelMode m, AccessCode access, std::uint16_t length)
      : number(n),
        deviceCode(code),
        mode(m),
        accessCode(access),
        recordLength(length),
        record(length, '\0') {}
  ChannelEntry(const ChannelEntry&) = delete;
  ChannelEntry& operator=(const ChannelEntry&) = delete;
};

}  // namespace sorvel
