#pragma once
// The register of open channels, in the order they were opened: opening by
// mode letter and name (devices, serial ports, disk files), the string write,
// the end test, record reads and field binding, and closing one or all.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "channels/channel_entry.h"
#include "channels/field_string.h"
#include "channels/printer.h"
#include "events/errors.h"
#include "platform/serial_line.h"

namespace sorvel {

class ChannelTable {
 public:
  // A channel name is cut to this many bytes before it is looked at.
  static constexpr std::size_t kMaxNameLength = 255;

  // printOnScreen prints like the console's item printing without the break
  // test; `printers` are the devices of LPT1: to LPT3: for the run.
  ChannelTable(std::function<void(std::string_view)> printOnScreen, SerialLine& com1, SerialLine& com2,
               PrinterDevices printers = defaultPrinterDevices());
  ChannelTable(const ChannelTable&) = delete;
  ChannelTable& operator=(const ChannelTable&) = delete;
  ~ChannelTable();

  // Raises 54 (mode text), 64 (empty name), 5 (record length), 55 (number in
  // use), 14 (no memory), a serial port's or the file system's code.  A failed
  // open leaves the table as it was.
  void openChannel(std::string_view modeText, ChannelNumber number, std::string_view name,
                   std::int16_t recordLengthArgument);
  ChannelEntry* lookup(ChannelNumber number);       // nullptr when not open
  ChannelEntry& findChannel(ChannelNumber number);  // raises 54 when not open
  // The kind's close failure (0 none); the channel is removed all the same.
  // A number that is not open is no error.
  ErrorCode closeChannel(ChannelNumber number);
  // In opening order.  The first failing close (a commit that did not reach
  // the disk) is kept until raiseCloseFailure takes it, because a close runs
  // where a failure cannot always be raised (inside the error handler).
  void closeAllChannels();
  // Raises the close failure that closeAllChannels kept, and forgets it.
  void raiseCloseFailure();

  // A RaisedError leaving openChannel, writeString, atEnd, readRecord or
  // raiseCloseFailure names the channel it came from.  False when the wait
  // for room in a target that can stall gave the write up.  `taken`, when
  // given, is set to the bytes the target took, also when the write is given
  // up or raises after a part (a disk file counts exactly those).
  bool writeString(ChannelNumber number, std::string_view bytes, std::size_t* taken = nullptr);
  // Raises what writeString would raise before writing anything (54: not
  // open, opened for input, the keyboard), so a writer that gathers bytes
  // fails where it would have failed at its first byte.
  void checkWritable(ChannelNumber number);

  // The kind of channel a name opens (the device names, else a disk file).
  static DeviceCode deviceOfName(std::string_view name);

  // How a capture target that cannot take a byte now is waited for (the
  // program waits in its event loop, with step boundaries): true to write
  // again, false to give the write up.  Without one the table waits in poll(2).
  void setRoomWait(std::function<bool(int fd)> waitForRoom) { waitForRoom_ = std::move(waitForRoom); }

  struct HeldBytes {
    std::uint64_t written = 0;  // bytes the target took
    std::uint64_t dropped = 0;  // bytes it could not take at once
  };
  // For every end of the program, before the channels close: the bytes the
  // serial channel `from` has received and not delivered go to channel `to`
  // in order, after `first` (bytes read whose write was still waiting, in
  // one write), then one write each.  No write waits: from the first byte
  // the target does not take at once, the rest are dropped and counted.
  // At most `limit` bytes are moved (written or dropped); the rest stay held.
  HeldBytes moveHeldBytes(ChannelNumber from, ChannelNumber to, std::string_view first = {},
                          std::uint64_t limit = UINT64_MAX) noexcept;
  // As closeAllChannels, but serial lines put back the settings the run
  // found on them before their last close.
  void closeAllChannelsAtEnd();
  bool atEnd(ChannelNumber number);
  // Refills the record with the next recordLength received bytes.
  void readRecord(ChannelNumber number);
  // For a serial channel of record length 1: the records of as many bytes
  // of one read from the line as `out` holds and the line has, read at
  // once; the bytes go into `out` and the record holds the last of them.
  // Raises as readRecord does.  Of another record length, one record read.
  std::size_t readRecords(ChannelNumber number, std::span<char> out);
  // For a serial channel whose record ends with the first byte of a read
  // from the line: when that read took it.  Otherwise nullopt.
  std::optional<ReadTime> readStartOfLastRecord(ChannelNumber number);
  void beginFieldBinding(ChannelNumber number);
  // Binds `variable` to the next `width` bytes of the record being bound.
  void bindField(std::size_t width, FieldString& variable);

  bool isSerialPortOpen(int port) const;
  std::vector<ChannelNumber> openOrder() const;
  std::uint16_t printerColumn(int printer) const { return printers_.column(printer); }
  // The device printer 1..3 opens at its next first write.
  void namePrinter(int printer, std::string path) { printers_.nameDevice(printer, std::move(path)); }

 private:
  struct FieldBinding {
    ChannelEntry* entry = nullptr;
    std::size_t offset = 0;
  };

  ChannelEntry& findChannel(ChannelNumber number, ErrorLocation location);
  bool writeStringUnmarked(ChannelNumber number, std::string_view bytes, std::size_t& taken);
  SerialLine& serialLine(DeviceCode code);
  void raiseIfInUse(ChannelNumber number, ErrorLocation location);
  void openDevice(ChannelNumber number, DeviceCode code, ChannelMode mode, AccessCode access);
  void openDisk(ChannelNumber number, std::string_view name, ChannelMode mode, AccessCode access,
                std::int16_t recordLengthArgument);
  void openSerial(ChannelNumber number, DeviceCode code, std::string_view settings,
                  std::int16_t recordLengthArgument);
  std::unique_ptr<ChannelEntry> makeEntry(ChannelNumber number, DeviceCode code, ChannelMode mode,
                                          AccessCode access, std::uint16_t recordLength,
                                          ErrorLocation location);
  void addEntry(std::unique_ptr<ChannelEntry> entry);
  ErrorCode closeEntry(ChannelEntry& entry, bool atEnd);
  void keepCloseFailure(ErrorCode failure, ChannelNumber number);
  std::size_t writeNow(ChannelEntry& entry, std::string_view item) noexcept;
  ChannelEntry& writableEntry(ChannelNumber number);

  std::function<void(std::string_view)> printOnScreen_;
  SerialLine& com1_;
  SerialLine& com2_;
  std::vector<std::unique_ptr<ChannelEntry>> entries_;  // in opening order
  Printers printers_;
  FieldBinding binding_;
  // The first close failure not yet raised, with its errno and channel.
  RaisedError closeFailure_{err::None, 0};
  int lastCloseErrno_ = 0;
  std::function<bool(int fd)> waitForRoom_;
};

}  // namespace sorvel
