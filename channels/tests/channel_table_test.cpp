// Opening by mode letter and name, the order of the open's checks, closing
// one or all channels, and the serial record read with its field binding.

#include "channels/channel_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "channels/tests/table_fixture.h"

namespace sorvel {
namespace {

using testing::ChannelTableTest;
using testing::codeRaisedBy;
using testing::raisedBy;

// One row: the arguments of an open and what must come of it. The last three fields count only
// when `expected` is 0. Their defaults describe a disk file opened for append with a record of 1
// byte, so a row stops at the last field that differs.
struct OpenCase {
  const char* what;
  const char* mode;
  std::string name;
  std::int16_t recordLength;
  ErrorCode expected;
  DeviceCode device = DeviceCode::DiskFile;
  ChannelMode openedMode = ChannelMode::Append;
  std::uint16_t openedRecordLength = 1;
};

class OpenCases : public ChannelTableTest, public ::testing::WithParamInterface<OpenCase> {};

// Opens number 2 beside channel 9. A refused open must leave 9 alone in the order and no entry for
// 2; a successful one must put 2 after 9.
TEST_P(OpenCases, OpensTheRightKindOrFailsLeavingTheTableAsItWas) {
  const OpenCase& c = GetParam();
  // The input row opens this file.
  testing::writeFile("exists.txt", "content");
  ASSERT_EQ(open("A", 9, "NULL:"), err::None);  // an earlier channel that must stay

  EXPECT_EQ(open(c.mode, 2, c.name, c.recordLength), c.expected) << c.what;

  if (c.expected != err::None) {
    EXPECT_EQ(table.openOrder(), (std::vector<ChannelNumber>{9})) << c.what;
    EXPECT_EQ(table.lookup(2), nullptr);
    return;
  }
  EXPECT_EQ(table.openOrder(), (std::vector<ChannelNumber>{9, 2})) << c.what;
  const ChannelEntry* entry = table.lookup(2);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->deviceCode, c.device) << c.what;
  EXPECT_EQ(entry->mode, c.openedMode) << c.what;
  // The opened length need not be the argument: "A" with 128 opens with 1, "i" with 3 opens with
  // 128, and "R" with 64 keeps 64.
  EXPECT_EQ(entry->recordLength, c.openedRecordLength) << c.what;
  EXPECT_EQ(entry->record.size(), c.openedRecordLength) << c.what;
  // For input just the buffer's size is asserted, not its content; in the other modes the record
  // must start as NUL bytes.
  if (c.openedMode != ChannelMode::Input) {
    EXPECT_EQ(entry->record, std::vector<char>(c.openedRecordLength, '\0')) << c.what;
  }
}

// Rows that break two rules at once fix the order of the checks: "Q" with an empty name must give
// 54, not 64, and "R" with an empty name and length 0 must give 64, not 5. Lengths lie on both
// sides of the limits: 32735 opens and 32736 fails, while 0 fails for a random file but opens for
// a serial port. Names that merely resemble a device, such as "LPT4:" or "COM1" without its colon,
// must become disk files.
INSTANTIATE_TEST_SUITE_P(
    ModesNamesAndRecordLengths, OpenCases,
    ::testing::Values(OpenCase{"capture file as the program opens it", "A", "sorvel.dat", 128, 0},
                      OpenCase{"lower-case mode letter", "a", "sorvel.dat", 128, 0},
                      OpenCase{"only the first letter counts", "Append", "sorvel.dat", 1, 0},
                      OpenCase{"empty mode text", "", "sorvel.dat", 1, 54},
                      OpenCase{"letter not in the mode table", "X", "sorvel.dat", 1, 54},
                      OpenCase{"a digit as the mode", "1", "sorvel.dat", 1, 54},
                      OpenCase{"output", "O", "out.dat", 0, 0, DeviceCode::DiskFile, ChannelMode::Output},
                      OpenCase{"input gets 128 whatever the argument", "i", "exists.txt", 3, 0,
                               DeviceCode::DiskFile, ChannelMode::Input, 128},
                      OpenCase{"binary", "B", "bin.dat", 77, 0, DeviceCode::DiskFile, ChannelMode::Binary},
                      OpenCase{"random takes the argument", "R", "rec.dat", 64, 0, DeviceCode::DiskFile,
                               ChannelMode::Random, 64},
                      OpenCase{"random at the longest record", "r", "rec.dat", 32735, 0, DeviceCode::DiskFile,
                               ChannelMode::Random, 32735},
                      OpenCase{"random with record length 0", "R", "rec.dat", 0, 5},
                      OpenCase{"random with a negative record length", "R", "rec.dat", -1, 5},
                      OpenCase{"random past the longest record", "R", "rec.dat", 32736, 5},
                      OpenCase{"empty name", "A", "", 1, 64},
                      OpenCase{"screen in any case, the rest ignored", "O", "Scrn:whatever", 500, 0,
                               DeviceCode::Screen, ChannelMode::Output},
                      OpenCase{"null device", "A", "null:", -7, 0, DeviceCode::Null},
                      OpenCase{"keyboard", "I", "kybd:", 1, 0, DeviceCode::Keyboard, ChannelMode::Input},
                      OpenCase{"printer 1", "A", "lpt1:", 1, 0, DeviceCode::Printer1},
                      OpenCase{"printer 2", "A", "Lpt2:", 1, 0, DeviceCode::Printer2},
                      OpenCase{"printer 3", "O", "LPT3:", 1, 0, DeviceCode::Printer3, ChannelMode::Output},
                      OpenCase{"no printer 4: a disk file", "A", "LPT4:", 1, 0},
                      OpenCase{"a port name without its colon is a file", "A", "COM1", 1, 0},
                      OpenCase{"COM3 and a colon is a file", "A", "COM3:9600", 1, 0},
                      OpenCase{"a name shorter than a device name", "A", "LPT", 1, 0},
                      OpenCase{"the serial port is always random", "I", "com1:4800,n,8,1", 1, 0,
                               DeviceCode::Com1, ChannelMode::Random},
                      OpenCase{"port 2 with no settings", "O", "Com2:", 1, 0, DeviceCode::Com2,
                               ChannelMode::Random},
                      OpenCase{"a serial record may be empty", "A", "COM1:", 0, 0, DeviceCode::Com1,
                               ChannelMode::Random, 0},
                      OpenCase{"a serial record of the longest length", "A", "COM1:", 32735, 0,
                               DeviceCode::Com1, ChannelMode::Random, 32735},
                      OpenCase{"a negative serial record length", "I", "COM1:", -1, 5},
                      OpenCase{"a serial record past the longest", "I", "COM2:", 32736, 5},
                      OpenCase{"the mode is checked before the name", "Q", "", 1, 54},
                      OpenCase{"the name is checked before the record length", "R", "", 0, 64}));

// The line receives what follows the colon, in upper case. A name that ends at the colon still
// opens the line, with empty settings.
TEST_F(ChannelTableTest, TheSerialOpenGetsTheSettingsInUpperCase) {
  ASSERT_EQ(open("I", 1, "com1:4800,n,8,1,ds0,cs0,cd0"), err::None);
  ASSERT_EQ(open("I", 3, "Com2:"), err::None);
  EXPECT_EQ(com1.openedWith, (std::vector<std::string>{"4800,N,8,1,DS0,CS0,CD0"}));
  EXPECT_EQ(com2.openedWith, (std::vector<std::string>{""}));
  EXPECT_TRUE(table.isSerialPortOpen(1));
  // The argument is the port, not the channel: port 2 is open here on channel 3.
  EXPECT_TRUE(table.isSerialPortOpen(2));
}

// Of the 255 bytes kept, "COM1:" takes 5, which leaves 250 for the settings. The last 10 of the
// 260 given are dropped without an error.
TEST_F(ChannelTableTest, TheSettingsAreCutWithTheNameAt255Bytes) {
  const std::string longName = "COM1:" + std::string(260, 'x');
  ASSERT_EQ(open("I", 1, longName), err::None);
  EXPECT_EQ(com1.openedWith.at(0), std::string(250, 'X'));
}

// The option is set on one line before both opens, so the two entries must differ: each channel
// follows its own line.
TEST_F(ChannelTableTest, TheSerialChannelTakesTheLinesLineFeedOption) {
  com2.lineFeed = true;
  ASSERT_EQ(open("I", 1, "COM1:"), err::None);
  ASSERT_EQ(open("I", 2, "COM2:LF"), err::None);
  EXPECT_FALSE(table.findChannel(1).lineFeed);
  EXPECT_TRUE(table.findChannel(2).lineFeed);
}

// The taken number is tried with a device, a new file and a printer, so the refusal must not
// depend on the kind of name.
TEST_F(ChannelTableTest, ANumberInUseFailsWith55AndLeavesTheOpenChannel) {
  ASSERT_EQ(open("A", 2, "first.dat"), err::None);
  ASSERT_EQ(write(2, "kept"), err::None);
  for (const char* name : {"null:", "second.dat", "LPT1:"}) {
    EXPECT_EQ(open("A", 2, name), 55) << name;
  }
  EXPECT_FALSE(testing::exists("second.dat"));  // refused before the file system saw it
  EXPECT_EQ(table.openOrder(), (std::vector<ChannelNumber>{2}));
  // "kept" is 4 bytes; the same length afterwards shows that the refused opens did not replace the
  // entry.
  EXPECT_EQ(table.findChannel(2).disk.fileLength, 4u);
  ASSERT_EQ(write(2, "!"), err::None);
}

// A serial open reaches the line before the channel number and the record length are checked, so a
// failure of either must close the line again, or the port would stay taken with no channel to
// close it. The `closes` count runs through the whole test: 1 after the number in use, 2 after the
// bad length.
TEST_F(ChannelTableTest, AFailureAfterTheSerialOpenClosesTheLineAgain) {
  ASSERT_EQ(open("A", 2, "capture.dat"), err::None);
  EXPECT_EQ(open("I", 2, "COM1:9600"), 55);
  EXPECT_EQ(com1.openedWith.size(), 1u);  // the line was opened first
  EXPECT_EQ(com1.closes, 1);
  EXPECT_FALSE(com1.isOpen());

  // Number 1 is free, so the length is the one thing wrong here.
  EXPECT_EQ(open("I", 1, "COM1:9600", -1), 5);
  EXPECT_EQ(com1.closes, 2);
  EXPECT_FALSE(com1.isOpen());
  EXPECT_EQ(table.openOrder(), (std::vector<ChannelNumber>{2}));
}

// Two things are wrong at once: number 1 is taken and the line refuses its settings. The line's 64
// must win over 55 because the line is opened first.
TEST_F(ChannelTableTest, ASettingsFailureOfTheLineComesBeforeTheNumberInUse) {
  ASSERT_EQ(open("A", 1, "null:"), err::None);
  com1.openFailure = err::BadFileName;
  EXPECT_EQ(open("I", 1, "COM1:FAST"), 64);
  EXPECT_EQ(com1.closes, 0);  // it opened nothing
  EXPECT_EQ(table.openOrder(), (std::vector<ChannelNumber>{1}));
}

// Both opens have a bad record length and a taken number. The file must report the length (5), the
// port the number (55).
TEST_F(ChannelTableTest, AFileChecksItsRecordLengthBeforeTheNumberAndAPortAfterIt) {
  ASSERT_EQ(open("A", 2, "null:"), err::None);
  EXPECT_EQ(open("R", 2, "rec.dat", 0), 5);
  EXPECT_FALSE(testing::exists("rec.dat"));
  EXPECT_EQ(open("I", 2, "COM1:", -1), 55);
  EXPECT_FALSE(com1.isOpen());
  EXPECT_EQ(table.openOrder(), (std::vector<ChannelNumber>{2}));
}

// Number 3 is free, so the 55 comes from the port being held by channel 1. Closing the line after
// this failure, as is done for a line the open itself had opened, would cut off channel 1.
TEST_F(ChannelTableTest, APortOpenOnAnotherChannelStaysOpen) {
  ASSERT_EQ(open("I", 1, "COM1:"), err::None);
  EXPECT_EQ(open("I", 3, "COM1:"), 55);
  EXPECT_TRUE(com1.isOpen());
  EXPECT_EQ(com1.closes, 0);
  EXPECT_EQ(table.openOrder(), (std::vector<ChannelNumber>{1}));
}

// Takes both ends of the 16-bit range, -1 and 0, so none of these values can serve as a marker for
// "no channel".
TEST_F(ChannelTableTest, EveryChannelNumberIsAccepted) {
  for (ChannelNumber number :
       {ChannelNumber{-32768}, ChannelNumber{-1}, ChannelNumber{0}, ChannelNumber{32767}}) {
    EXPECT_EQ(open("A", number, "null:"), err::None) << number;
  }
  EXPECT_EQ(table.openOrder(), (std::vector<ChannelNumber>{-32768, -1, 0, 32767}));
}

// The order of opening, 2, 5, 1, differs from the order of the numbers; closing by number would
// log "com1" first. Both lines write to one log so that their closes can be compared, and the null
// device on channel 5 adds nothing to it.
TEST_F(ChannelTableTest, ClosingAllGoesInTheOrderOfOpening) {
  std::vector<std::string> closeLog;
  testing::FakeSerialLine port1("com1", &closeLog);
  testing::FakeSerialLine port2("com2", &closeLog);
  // Declared after the log and the lines, so the table is destroyed before them.
  ChannelTable ports([](std::string_view) {}, port1, port2);
  ports.openChannel("I", 2, "COM2:", 1);
  ports.openChannel("A", 5, "null:", 1);
  ports.openChannel("I", 1, "COM1:", 1);
  EXPECT_EQ(ports.openOrder(), (std::vector<ChannelNumber>{2, 5, 1}));
  ports.closeAllChannels();
  EXPECT_EQ(closeLog, (std::vector<std::string>{"com2", "com1"}));
  EXPECT_TRUE(ports.openOrder().empty());
  EXPECT_FALSE(ports.isSerialPortOpen(1));
  EXPECT_FALSE(ports.isSerialPortOpen(2));
  ports.closeAllChannels();  // nothing open: nothing happens
  EXPECT_EQ(closeLog.size(), 2u);
}

// A number that is closed and opened again goes to the end of the order, giving 1, 3, 2; it does
// not get its old place back.
TEST_F(ChannelTableTest, ClosingOneFreesItsNumberAndKeepsTheOthersInOrder) {
  ASSERT_EQ(open("A", 1, "one.dat"), err::None);
  ASSERT_EQ(open("A", 2, "null:"), err::None);
  ASSERT_EQ(open("A", 3, "scrn:"), err::None);
  EXPECT_EQ(table.closeChannel(2), err::None);
  EXPECT_EQ(table.closeChannel(2), err::None);  // not open: no error
  EXPECT_EQ(table.closeChannel(77), err::None);
  EXPECT_EQ(table.openOrder(), (std::vector<ChannelNumber>{1, 3}));
  ASSERT_EQ(open("A", 2, "lpt1:"), err::None);
  EXPECT_EQ(table.openOrder(), (std::vector<ChannelNumber>{1, 3, 2}));
}

// Channel 1 is open so that the table is not empty: the 54 must come from looking up number 3.
TEST_F(ChannelTableTest, OperationsOnANumberNotOpenFailWith54) {
  ASSERT_EQ(open("A", 1, "null:"), err::None);
  FieldString variable;
  EXPECT_EQ(codeRaisedBy([&] { table.findChannel(3); }), 54);
  EXPECT_EQ(write(3, "x"), 54);
  EXPECT_EQ(codeRaisedBy([&] { table.atEnd(3); }), 54);
  EXPECT_EQ(codeRaisedBy([&] { table.readRecord(3); }), 54);
  EXPECT_EQ(codeRaisedBy([&] { table.beginFieldBinding(3); }), 54);
}

// Many of these failures share a code, such as 54 or 55, so the location is what tells them apart.
// Every call must raise, and no two may raise at the same place.
TEST_F(ChannelTableTest, EachFailingCheckTellsItsOwnPlace) {
  ASSERT_EQ(open("A", 1, "null:"), err::None);
  ASSERT_EQ(open("I", 4, "kybd:"), err::None);
  // Channels 4 and 5 are both keyboards. A write to 4 can be refused for its input mode; 5 is
  // opened for output, so its refusal has to come from the device kind.
  ASSERT_EQ(open("O", 5, "kybd:"), err::None);
  const std::vector<std::optional<RaisedError>> failures{
      raisedBy([&] { table.openChannel("", 2, "x", 1); }),
      raisedBy([&] { table.openChannel("Z", 2, "x", 1); }),
      raisedBy([&] { table.openChannel("A", 2, "", 1); }),
      raisedBy([&] { table.openChannel("R", 2, "x", 0); }),
      raisedBy([&] { table.openChannel("A", 1, "x", 1); }),
      raisedBy([&] { table.openChannel("I", 1, "COM1:", 1); }),
      raisedBy([&] { table.openChannel("I", 2, "COM2:", -1); }),
      raisedBy([&] { table.openChannel("I", 2, "missing.txt", 1); }),
      raisedBy([&] { table.writeString(3, "x"); }),
      raisedBy([&] { table.writeString(4, "x"); }),
      raisedBy([&] { table.writeString(5, "x"); }),
      raisedBy([&] { table.atEnd(3); }),
      raisedBy([&] { table.atEnd(1); }),
      raisedBy([&] { table.readRecord(3); }),
      raisedBy([&] { table.readRecord(1); }),
      raisedBy([&] { table.beginFieldBinding(3); }),
  };
  std::set<ErrorLocation> places;
  for (const std::optional<RaisedError>& failure : failures) {
    ASSERT_TRUE(failure.has_value());
    // The numbers in channels/locations.h lie in this range, so a location outside it was raised
    // by something other than a channel check.
    EXPECT_GE(failure->location, 400u);
    EXPECT_LT(failure->location, 500u);
    places.insert(failure->location);
  }
  // A set drops duplicates, so the sizes match only if all the locations differ.
  EXPECT_EQ(places.size(), failures.size());
}

// The 256 values include NUL, carriage return, line feed and the bytes above 127, so stopping at a
// NUL or translating a line end would show in `sent`.
TEST_F(ChannelTableTest, TheSerialWriteSendsEveryByteInOrder) {
  ASSERT_EQ(open("O", 1, "COM1:"), err::None);
  std::string all;
  for (int value = 0; value < 256; ++value) all.push_back(static_cast<char>(value));
  ASSERT_EQ(write(1, all), err::None);
  EXPECT_EQ(com1.sent, all);
  EXPECT_TRUE(com2.sent.empty());
}

// At end means that no byte is waiting now, not that the line is finished: the answer turns false
// when "z" arrives and true again once the read has taken it.
TEST_F(ChannelTableTest, TheEndTestFollowsTheLine) {
  ASSERT_EQ(open("I", 1, "COM1:"), err::None);
  EXPECT_TRUE(table.atEnd(1));
  com1.receive("z");
  EXPECT_FALSE(table.atEnd(1));
  table.readRecord(1);
  EXPECT_TRUE(table.atEnd(1));
}

// The 3-byte record is divided in the order of the bindField calls: byte 1 to `first`, bytes 2 and
// 3 to `rest`. The second read puts "def" into the same record, and both variables show it without
// being bound again.
TEST_F(ChannelTableTest, TheRecordReadFillsTheBoundVariables) {
  ASSERT_EQ(open("I", 1, "COM1:", 3), err::None);
  FieldString first;
  FieldString rest;
  table.beginFieldBinding(1);
  table.bindField(1, first);
  table.bindField(2, rest);
  // The fields would need 1 + 2 + 1 = 4 bytes of 3. `first` is already bound, and the reads below
  // show that the refused call leaves that binding in place.
  EXPECT_EQ(codeRaisedBy([&] { table.bindField(1, first); }), 50);  // the record is used up
  com1.receive("abcdef");
  table.readRecord(1);
  EXPECT_EQ(first.value(), "a");
  EXPECT_EQ(rest.value(), "bc");
  table.readRecord(1);
  EXPECT_EQ(first.value(), "d");
  EXPECT_EQ(rest.value(), "ef");
}

// The read fails after two of three bytes. They stay in the record, and the third position still
// holds the NUL from the open.
TEST_F(ChannelTableTest, AFailingByteReadKeepsTheBytesAlreadyRead) {
  ASSERT_EQ(open("I", 1, "COM1:", 3), err::None);
  FieldString record;
  table.beginFieldBinding(1);
  table.bindField(3, record);
  com1.receive("xy");
  com1.failNextRead(err::CommBufferOverflow);
  EXPECT_EQ(codeRaisedBy([&] { table.readRecord(1); }), 69);
  // The length 3 must be given: made from the literal alone, the view would end before the NUL and
  // hold 2 bytes.
  EXPECT_EQ(record.value(), std::string_view("xy\0", 3));
  EXPECT_EQ(codeRaisedBy([&] { table.readRecord(1); }), 69);  // the line keeps its error
}

// Two bytes do not fit a record of 1, and the variable must be untouched when that is found. The
// refused field uses up none of the record, since the 1-byte field after it still fits.
TEST_F(ChannelTableTest, AFieldPastTheRecordFailsWith50AndLeavesTheVariable) {
  ASSERT_EQ(open("I", 1, "COM1:", 1), err::None);
  FieldString variable("before");
  table.beginFieldBinding(1);
  EXPECT_EQ(codeRaisedBy([&] { table.bindField(2, variable); }), 50);
  EXPECT_FALSE(variable.isBound());
  EXPECT_EQ(variable.value(), "before");
  EXPECT_EQ(codeRaisedBy([&] { table.bindField(1, variable); }), err::None);
  EXPECT_TRUE(variable.isBound());
}

// Follows one variable through binding, reads, close and a new open. While bound, it points into
// the record of channel 1, so the close must give it its own copy before that buffer goes;
// otherwise value() would refer to freed storage.
TEST_F(ChannelTableTest, TheReceivedByteKeepsItsLastValueAfterTheChannelsClose) {
  FieldString receivedByte;
  ASSERT_EQ(open("A", 2, "capture.dat", 128), err::None);
  ASSERT_EQ(open("I", 1, "COM1:", 1), err::None);
  table.beginFieldBinding(1);
  table.bindField(1, receivedByte);
  com1.receive("QR");
  table.readRecord(1);
  // The view changes with the next read, so "Q" has to be written before "R" is read.
  ASSERT_EQ(write(2, receivedByte.value()), err::None);
  table.readRecord(1);
  ASSERT_EQ(write(2, receivedByte.value()), err::None);

  table.closeAllChannels();
  EXPECT_FALSE(receivedByte.isBound());
  // The copy is taken at the close, so it holds the last byte read, "R", and not the "Q" before
  // it.
  EXPECT_EQ(receivedByte.value(), "R");
  EXPECT_EQ(testing::readFile("capture.dat"), "QR");

  // A new pass opens a new record; the old value is the variable's own.
  ASSERT_EQ(open("I", 1, "COM1:", 1), err::None);
  com1.receive("S");
  table.readRecord(1);
  // The "S" went into the new channel's record, which this variable does not view until it is
  // bound again.
  EXPECT_EQ(receivedByte.value(), "R");
  // The binding made for the closed channel is gone with it.
  EXPECT_EQ(codeRaisedBy([&] { table.bindField(1, receivedByte); }), 54);
}

// Here 54 does not mean that the number is not open: both channels exist, but neither is serial.
// The null device and the disk file must be refused alike.
TEST_F(ChannelTableTest, TheEndTestAndRecordReadAreForSerialChannels) {
  ASSERT_EQ(open("A", 2, "null:"), err::None);
  ASSERT_EQ(open("O", 3, "out.dat"), err::None);
  EXPECT_EQ(codeRaisedBy([&] { table.atEnd(2); }), 54);
  EXPECT_EQ(codeRaisedBy([&] { table.atEnd(3); }), 54);
  EXPECT_EQ(codeRaisedBy([&] { table.readRecord(2); }), 54);
  EXPECT_EQ(codeRaisedBy([&] { table.readRecord(3); }), 54);
}

}  // namespace
}  // namespace sorvel
