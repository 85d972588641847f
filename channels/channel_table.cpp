/*
 * Keeps the open channels in a vector in opening order and sends each operation to the screen, a
 * printer, a serial line or a disk file by the entry's device code. An open makes its checks and
 * builds the entry first and appends it last, so a failure leaves no half-open channel behind. A
 * close works in the other direction: bound variables are detached, the device is closed, then the
 * entry is erased. The two serial lines are borrowed by reference and must outlive the table,
 * whose destructor still closes channels on them.
 */
#include "channels/channel_table.h"

#include <poll.h>

#include <algorithm>
#include <new>
#include <string>
#include <utility>

#include "channels/disk_file.h"
#include "events/error_locations.h"

namespace sorvel {

namespace {

// Plain arithmetic instead of toupper keeps the result independent of the locale; bytes outside a
// to z pass through unchanged.
char upperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upperAscii(std::string_view text) {
  std::string upper(text);
  // The lambda picks the char overload; the bare name upperAscii is overloaded and could not be
  // deduced as a template argument.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return upperAscii(c); });
  return upper;
}

// Only the first letter decides, in either case: "append" gives the row of 'A'. The reference
// points into the constant modeTable, so it stays valid after the call.
const ModeRow& modeFor(std::string_view modeText) {
  if (modeText.empty()) raiseError(err::BadFileMode, loc::OpenModeEmpty);
  const char letter = upperAscii(modeText.front());
  for (const ModeRow& row : modeTable) {
    if (row.letter == letter) return row;
  }
  raiseError(err::BadFileMode, loc::OpenModeUnknown);
}

// Only the first five characters decide, compared in upper case; the name
// itself is handed on as typed.
DeviceCode deviceFor(std::string_view name) {
  // The colon is part of the five characters, so "COM1" is too short and names a disk file, while
  // "com1:9600" has the head "COM1:" and matches the serial port.
  if (name.size() < kDeviceNameLength) return DeviceCode::DiskFile;
  const std::string head = upperAscii(name.substr(0, kDeviceNameLength));
  for (const DeviceRow& row : deviceNameTable) {
    if (row.name == head) return row.code;
  }
  return DeviceCode::DiskFile;
}

// The channel whose operation failed travels with the error, for the journal.
template <typename Operation>
decltype(auto) onChannel(ChannelNumber number, Operation&& operation) {
  try {
    return operation();
  } catch (RaisedError& raised) {
    // Channel 0 means not yet marked, so a number set deeper down is kept. The error is caught by
    // reference and rethrown with a bare throw, so the caller receives this same object with the
    // number in it.
    if (raised.channel == 0) raised.channel = static_cast<std::uint8_t>(number);
    throw;
  }
}

// The default wait until setRoomWait installs another. It has no time limit, and a signal that
// interrupts poll starts it again; true tells the disk write to try once more.
bool waitInPoll(int fd) {
  pollfd target{fd, POLLOUT, 0};
  while (::poll(&target, 1, -1) < 0 && errno == EINTR) {
  }
  return true;
}

// The argument counts for Random alone, where 1 to 32735 is accepted. Input gets 128 and the other
// modes 1, whatever was passed: Output with 500 still gives 1.
std::uint16_t diskRecordLength(ChannelMode mode, std::int16_t argument) {
  if (isRandom(mode)) {
    if (argument < 1 || argument > kMaxRecordLength) raiseError(err::IllegalCall, loc::OpenRecordLength);
    return static_cast<std::uint16_t>(argument);
  }
  return mode == ChannelMode::Input ? kInputRecordLength : 1;
}

}  // namespace

ChannelTable::ChannelTable(std::function<void(std::string_view)> printOnScreen, SerialLine& com1,
                           SerialLine& com2, PrinterDevices printers)
    : printOnScreen_(std::move(printOnScreen)),
      com1_(com1),
      com2_(com2),
      printers_(std::move(printers)),
      waitForRoom_(waitInPoll) {}

// A close failure met here is only kept in closeFailure_, which goes away with the table. A caller
// that needs to hear of it calls closeAllChannels and raiseCloseFailure first.
ChannelTable::~ChannelTable() { closeAllChannels(); }

void ChannelTable::openChannel(std::string_view modeText, ChannelNumber number, std::string_view name,
                               std::int16_t recordLengthArgument) {
  onChannel(number, [&] {
    // The mode is checked before the name, so when both are bad the mode error is the one raised.
    // This holds for devices and serial ports too, although openSerial is not given the mode.
    const ModeRow& mode = modeFor(modeText);
    name = name.substr(0, kMaxNameLength);
    if (name.empty()) raiseError(err::BadFileName, loc::OpenNameEmpty);
    const DeviceCode code = deviceFor(name);
    if (code == DeviceCode::DiskFile) {
      openDisk(number, name, mode.mode, mode.accessCode, recordLengthArgument);
    } else if (serialPortNumber(code) != 0) {
      // For "com1:9600,n,8,1" the port receives "9600,N,8,1". The upper-case string is a temporary
      // that lives until the call returns, so the view made of it must not be kept longer.
      openSerial(number, code, upperAscii(name.substr(kDeviceNameLength)), recordLengthArgument);
    } else {
      openDevice(number, code, mode.mode, mode.accessCode);
    }
  });
}

DeviceCode ChannelTable::deviceOfName(std::string_view name) {
  // The same cut and lookup as in openChannel, so the answer matches what an open would choose,
  // except that an empty name counts as a disk file here and raises there.
  return deviceFor(name.substr(0, kMaxNameLength));
}

void ChannelTable::openDevice(ChannelNumber number, DeviceCode code, ChannelMode mode, AccessCode access) {
  raiseIfInUse(number, loc::OpenNumberInUse);
  // The device itself is not touched until it is written to.
  addEntry(makeEntry(number, code, mode, access, 1, loc::OpenNoMemory));
}

void ChannelTable::openDisk(ChannelNumber number, std::string_view name, ChannelMode mode, AccessCode access,
                            std::int16_t recordLengthArgument) {
  const std::uint16_t recordLength = diskRecordLength(mode, recordLengthArgument);
  raiseIfInUse(number, loc::OpenNumberInUse);
  std::unique_ptr<ChannelEntry> entry =
      makeEntry(number, DeviceCode::DiskFile, mode, access, recordLength, loc::OpenNoMemory);
  // The entry is still outside the table, so if the file cannot be opened the unique_ptr frees it
  // and the number remains free.
  openDiskFile(*entry, name);
  addEntry(std::move(entry));
}

// The port checks its settings and opens first; the checks of the table come
// after, and any of them failing closes the port again.
void ChannelTable::openSerial(ChannelNumber number, DeviceCode code, std::string_view settings,
                              std::int16_t recordLengthArgument) {
  SerialLine& line = serialLine(code);
  line.open(settings);
  std::unique_ptr<ChannelEntry> entry;
  try {
    raiseIfInUse(number, loc::OpenSerialNumberInUse);
    // Unlike a Random disk file, a serial channel accepts 0, which gives it an empty record.
    if (recordLengthArgument < 0 || recordLengthArgument > kMaxRecordLength) {
      raiseError(err::IllegalCall, loc::OpenSerialRecordLength);
    }
    // The entry is Random whatever mode letter was given. Its value 8 shares no bit with the mask
    // 17 in isInputOrBinary, so both reading and writing are allowed.
    entry = makeEntry(number, code, ChannelMode::Random, ReadWrite,
                      static_cast<std::uint16_t>(recordLengthArgument), loc::OpenSerialNoMemory);
  } catch (...) {
    // The line is already open but no entry stands for it yet, so no later closeChannel would
    // reach it.
    line.close();
    throw;
  }
  entry->lineFeed = line.lineFeedFlag();
  addEntry(std::move(entry));
}

// Both allocations, the slot in entries_ and the entry with its record, are made here, before a
// disk file is opened, and running out of memory becomes an error at the caller's location.
std::unique_ptr<ChannelEntry> ChannelTable::makeEntry(ChannelNumber number, DeviceCode code, ChannelMode mode,
                                                      AccessCode access, std::uint16_t recordLength,
                                                      ErrorLocation location) {
  try {
    entries_.reserve(entries_.size() + 1);  // so that adding it cannot fail
    return std::make_unique<ChannelEntry>(number, code, mode, access, recordLength);
  } catch (const std::bad_alloc&) {
    raiseError(err::OutOfStringSpace, location);
  }
}

// Relies on the slot reserved by makeEntry. Entries are held by pointer, so growth of the vector
// does not move them and binding_.entry stays valid.
void ChannelTable::addEntry(std::unique_ptr<ChannelEntry> entry) { entries_.push_back(std::move(entry)); }

void ChannelTable::raiseIfInUse(ChannelNumber number, ErrorLocation location) {
  if (lookup(number) != nullptr) raiseError(err::FileAlreadyOpen, location);
}

// Any code other than Com2 yields the first port, so callers make sure beforehand that the code is
// a serial one.
SerialLine& ChannelTable::serialLine(DeviceCode code) { return code == DeviceCode::Com2 ? com2_ : com1_; }

ChannelEntry* ChannelTable::lookup(ChannelNumber number) {
  for (const std::unique_ptr<ChannelEntry>& entry : entries_) {
    if (entry->number == number) return entry.get();
  }
  return nullptr;
}

ChannelEntry& ChannelTable::findChannel(ChannelNumber number) {
  return findChannel(number, loc::FindChannel);
}

ChannelEntry& ChannelTable::findChannel(ChannelNumber number, ErrorLocation location) {
  ChannelEntry* entry = lookup(number);
  if (entry == nullptr) raiseError(err::BadFileMode, location);
  return *entry;
}

// Variables are detached first because their views point into the record, which is freed when the
// caller erases the entry. Clearing binding_ makes a later bindField raise instead of following a
// dead pointer. Only a disk file can report a failure.
ErrorCode ChannelTable::closeEntry(ChannelEntry& entry, bool atEnd) {
  entry.fieldViews.detachAll();
  if (binding_.entry == &entry) binding_ = {};
  if (entry.deviceCode == DeviceCode::DiskFile) return closeDiskFile(entry, lastCloseErrno_);
  if (serialPortNumber(entry.deviceCode) != 0) {
    SerialLine& line = serialLine(entry.deviceCode);
    atEnd ? line.closeAtEnd() : line.close();
  }
  return err::None;
}

ErrorCode ChannelTable::closeChannel(ChannelNumber number) {
  const auto found =
      std::find_if(entries_.begin(), entries_.end(),
                   [number](const std::unique_ptr<ChannelEntry>& e) { return e->number == number; });
  if (found == entries_.end()) return err::None;
  const ErrorCode failure = closeEntry(**found, false);
  entries_.erase(found);
  return failure;
}

void ChannelTable::closeAllChannels() {
  while (!entries_.empty()) {
    // The number is copied first because closeChannel destroys the entry. Numbers are unique, so
    // each turn removes the front entry and the loop ends.
    const ChannelNumber number = entries_.front()->number;
    keepCloseFailure(closeChannel(number), number);
  }
}

void ChannelTable::closeAllChannelsAtEnd() {
  while (!entries_.empty()) {
    const ChannelNumber number = entries_.front()->number;
    // Calls closeEntry directly, since closeChannel passes false and would not reach closeAtEnd.
    const ErrorCode failure = closeEntry(*entries_.front(), true);
    entries_.erase(entries_.begin());
    keepCloseFailure(failure, number);
  }
}

ChannelTable::HeldBytes ChannelTable::moveHeldBytes(ChannelNumber from, ChannelNumber to,
                                                    std::string_view first, std::uint64_t limit) noexcept {
  HeldBytes moved;
  ChannelEntry* target = lookup(to);
  bool taking = target != nullptr;
  // Once an item is not taken whole, taking stays false and the rest is only counted. With limit
  // 10, a 4-byte first of which 3 are taken and plenty held, written ends at 3 and dropped at 7.
  // An empty first takes 0 of 0 and does not stop the transfer.
  auto move = [&](std::string_view item) {
    const std::size_t taken = taking ? writeNow(*target, item) : 0;
    taking = taking && taken == item.size();
    moved.written += taken;
    moved.dropped += item.size() - taken;
  };
  auto room = [&] { return moved.written + moved.dropped < limit; };
  move(first.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(first.size(), limit))));
  ChannelEntry* source = lookup(from);
  if (source == nullptr || serialPortNumber(source->deviceCode) == 0) return moved;
  SerialLine& line = serialLine(source->deviceCode);
  // Room is tested before a byte is taken from the line; the other way round, the byte after the
  // limit would be removed and lost.
  while (room()) {
    const std::optional<std::uint8_t> byte = line.takeHeldByte();
    if (!byte) break;
    const char held = static_cast<char>(*byte);
    move(std::string_view(&held, 1));
  }
  return moved;
}

// One item without waiting: a disk file's one write(2) (a plain file's may
// block in the kernel, a FIFO's never), the screen and the null device as
// always.  A printer or serial port that would have to be waited for does
// not take it.  The bytes taken.
std::size_t ChannelTable::writeNow(ChannelEntry& entry, std::string_view item) noexcept try {
  if (item.empty() || isInputOrBinary(entry.mode)) return 0;
  switch (entry.deviceCode) {
    case DeviceCode::DiskFile:
      return writeDiskFileNow(entry, item);
    case DeviceCode::Screen:
      printOnScreen_(item);
      return item.size();
    case DeviceCode::Null:
      return item.size();
    case DeviceCode::Printer1:
    case DeviceCode::Printer2:
    case DeviceCode::Printer3:
      printers_.write(printerNumber(entry.deviceCode), entry.printerDevice, item);
      return item.size();
    case DeviceCode::Keyboard:
    case DeviceCode::Com1:
    case DeviceCode::Com2:
      return 0;
  }
  return 0;
} catch (...) {
  return 0;  // a printer that fails, no memory for the screen
}

void ChannelTable::keepCloseFailure(ErrorCode failure, ChannelNumber number) {
  // The first failure wins until it is raised. lastCloseErrno_ belongs to the latest disk close,
  // so it has to be copied before the next one.
  if (closeFailure_.code != err::None || failure == err::None) return;
  closeFailure_ = RaisedError{failure, loc::CloseCommit, lastCloseErrno_, static_cast<std::uint8_t>(number)};
}

void ChannelTable::raiseCloseFailure() {
  // Cleared before raising, so a failure is reported once and a second call returns quietly.
  const RaisedError failure = std::exchange(closeFailure_, RaisedError{err::None, 0});
  if (failure.code == err::None) return;
  onChannel(failure.channel, [&] { raiseError(failure.code, failure.location, failure.osErrno); });
}

// `taken` is written by Tell's destructor, also when the write raises: the
// check cannot see a write through a member, so it is told here.
// NOLINTNEXTLINE(readability-non-const-parameter)
bool ChannelTable::writeString(ChannelNumber number, std::string_view bytes, std::size_t* taken) {
  // Tell is declared after took and so destroyed before it, on a normal return and while an error
  // unwinds; the count it copies is still alive.
  std::size_t took = 0;
  struct Tell {
    std::size_t* taken;
    const std::size_t& took;
    ~Tell() {
      if (taken != nullptr) *taken = took;
    }
  } tell{taken, took};
  return onChannel(number, [&] { return writeStringUnmarked(number, bytes, took); });
}

void ChannelTable::checkWritable(ChannelNumber number) {
  onChannel(number, [&] { writableEntry(number); });
}

ChannelEntry& ChannelTable::writableEntry(ChannelNumber number) {
  ChannelEntry& entry = findChannel(number, loc::WriteNotOpen);
  // Mask 17 refuses Input (1) and Binary (16); Output (2), Append (6) and Random (8) pass.
  if (isInputOrBinary(entry.mode)) raiseError(err::BadFileMode, loc::WriteInputMode);
  if (entry.deviceCode == DeviceCode::Keyboard) raiseError(err::BadFileMode, loc::WriteKeyboard);
  return entry;
}

bool ChannelTable::writeStringUnmarked(ChannelNumber number, std::string_view bytes, std::size_t& taken) {
  ChannelEntry& entry = writableEntry(number);
  switch (entry.deviceCode) {
    case DeviceCode::Keyboard:
      raiseError(err::BadFileMode, loc::WriteKeyboard);
    case DeviceCode::Screen:
      printOnScreen_(bytes);
      break;
    case DeviceCode::Null:
      break;
    case DeviceCode::Printer1:
    case DeviceCode::Printer2:
    case DeviceCode::Printer3:
      printers_.write(printerNumber(entry.deviceCode), entry.printerDevice, bytes);
      break;
    case DeviceCode::Com1:
    case DeviceCode::Com2: {
      SerialLine& line = serialLine(entry.deviceCode);
      for (char byte : bytes) {
        line.writeByte(static_cast<std::uint8_t>(byte));
        // Counted after each byte, so if the third writeByte raises, the caller learns that 2 were
        // taken.
        ++taken;
      }
      return true;
    }
    case DeviceCode::DiskFile:
      return writeDiskFile(entry, bytes, waitForRoom_, taken);
  }
  // Screen, null device and printers count as a whole, and only once they have returned; if one
  // raises, the count stays 0.
  taken = bytes.size();
  return true;
}

bool ChannelTable::atEnd(ChannelNumber number) {
  return onChannel(number, [&]() -> bool {
    ChannelEntry& entry = findChannel(number, loc::EndTestNotOpen);
    if (serialPortNumber(entry.deviceCode) != 0) return serialLine(entry.deviceCode).atEnd();
    if (entry.deviceCode == DeviceCode::DiskFile && entry.mode == ChannelMode::Input)
      return diskFileAtEnd(entry);
    raiseError(err::BadFileMode, loc::EndTestKind);
  });
}

void ChannelTable::readRecord(ChannelNumber number) {
  onChannel(number, [&] {
    ChannelEntry& entry = findChannel(number, loc::ReadNotOpen);
    if (serialPortNumber(entry.deviceCode) == 0) raiseError(err::BadFileMode, loc::ReadKind);
    SerialLine& line = serialLine(entry.deviceCode);
    // A failing read leaves the bytes already moved in the record.
    for (char& slot : entry.record) slot = static_cast<char>(line.readByte());
  });
}

std::size_t ChannelTable::readRecords(ChannelNumber number, std::span<char> out) {
  return onChannel(number, [&]() -> std::size_t {
    ChannelEntry& entry = findChannel(number, loc::ReadNotOpen);
    if (serialPortNumber(entry.deviceCode) == 0) raiseError(err::BadFileMode, loc::ReadKind);
    SerialLine& line = serialLine(entry.deviceCode);
    // The general path reads one full record even when out is smaller. With a record of 4 and room
    // for 3, 3 are copied and the fourth byte is found only in the record; with an empty out the
    // record is still refilled and 0 is returned.
    if (entry.record.size() != 1 || out.empty()) {
      for (char& slot : entry.record) slot = static_cast<char>(line.readByte());
      const std::size_t copied = std::min(out.size(), entry.record.size());
      std::copy_n(entry.record.begin(), copied, out.begin());
      return copied;
    }
    const std::size_t taken =
        line.readBytes(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
    // Leaves the record as that many single reads would, and writes in place so bound variables
    // keep their view. It needs readBytes to deliver at least one byte or raise.
    entry.record[0] = out[taken - 1];
    return taken;
  });
}

std::optional<ReadTime> ChannelTable::readStartOfLastRecord(ChannelNumber number) {
  ChannelEntry* entry = lookup(number);
  // No error for a closed or non-serial channel. The answer concerns the last byte the line
  // delivered, so ask before reading again.
  if (entry == nullptr || serialPortNumber(entry->deviceCode) == 0) return std::nullopt;
  return serialLine(entry->deviceCode).readStartOfLastByte();
}

void ChannelTable::beginFieldBinding(ChannelNumber number) {
  // Each call starts again at offset 0, dropping the position of any binding under way.
  binding_ = {&findChannel(number, loc::BindBeginNotOpen), 0};
}

void ChannelTable::bindField(std::size_t width, FieldString& variable) {
  ChannelEntry* entry = binding_.entry;
  if (entry == nullptr) raiseError(err::BadFileMode, loc::BindNoChannel);
  // The offset never passes the record's size, so the subtraction cannot wrap. In a record of 10
  // with 4 bound, a width of 6 fits exactly, and a further width of 1 raises.
  if (width > entry->record.size() - binding_.offset) raiseError(err::FieldOverflow, loc::BindPastRecord);
  try {
    variable.bindTo(entry->fieldViews, std::string_view(entry->record.data() + binding_.offset, width));
  } catch (const std::bad_alloc&) {
    raiseError(err::OutOfStringSpace, loc::BindNoMemory);
  }
  // Advanced only after the binding succeeded, so a failed one leaves the position for the next
  // field unchanged.
  binding_.offset += width;
}

bool ChannelTable::isSerialPortOpen(int port) const {
  // Expects port 1 or 2; serialPortNumber gives 0 for the other kinds, so 0 would match those.
  return std::any_of(entries_.begin(), entries_.end(), [port](const std::unique_ptr<ChannelEntry>& entry) {
    return serialPortNumber(entry->deviceCode) == port;
  });
}

std::vector<ChannelNumber> ChannelTable::openOrder() const {
  // A copy, so the caller can close channels while walking through it.
  std::vector<ChannelNumber> order;
  order.reserve(entries_.size());
  for (const std::unique_ptr<ChannelEntry>& entry : entries_) order.push_back(entry->number);
  return order;
}

}  // namespace sorvel
